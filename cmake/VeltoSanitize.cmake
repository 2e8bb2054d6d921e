# Address and undefined-behaviour checks, for the whole build or for the host
# check alone. A finding must fail its test: in the recovering mode it only
# prints to the test's output, which ctest hides when the test passes.
add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
