# Creates the local development CA and the service's certificates in DIR.
# Run by the build; the keys exist only in the build tree and are never
# committed. Usage: cmake -DOPENSSL=<openssl> -DDIR=<folder> -P make_dev_pki.cmake
if(NOT OPENSSL OR NOT DIR)
  message(FATAL_ERROR "OPENSSL and DIR are required")
endif()
file(MAKE_DIRECTORY ${DIR})

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

set(EC -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)

run(${OPENSSL} req -x509 ${EC} -keyout ca.key -out ca.pem -days 3650 -sha256
    -subj "/CN=Velto Local Development CA"
    -addext "basicConstraints=critical,CA:TRUE"
    -addext "keyUsage=critical,keyCertSign,cRLSign"
    -addext "subjectKeyIdentifier=hash")

# name;subject;SANs
set(LEAVES
  "server|/CN=localhost|DNS:localhost,IP:127.0.0.1,DNS:cp.velto-api.test,DNS:*.velto-api.test"
  "wrong|/CN=wrong.velto.test|DNS:wrong.velto.test")
foreach(leaf ${LEAVES})
  string(REPLACE "|" ";" parts "${leaf}")
  list(GET parts 0 name)
  list(GET parts 1 subject)
  list(GET parts 2 sans)
  file(WRITE ${DIR}/${name}.ext
"basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
subjectAltName=${sans}
")
  run(${OPENSSL} req -new ${EC} -keyout ${name}.key -out ${name}.csr -subj "${subject}")
  run(${OPENSSL} x509 -req -in ${name}.csr -CA ca.pem -CAkey ca.key -CAcreateserial
      -out ${name}.pem -days 825 -sha256 -extfile ${name}.ext)
  file(REMOVE ${DIR}/${name}.csr ${DIR}/${name}.ext)
endforeach()
