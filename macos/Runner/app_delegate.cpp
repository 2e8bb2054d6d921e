/*
 * Both answers are constants: neither method reads any state.
 */
#include "macos/Runner/app_delegate.h"

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() const
{
    return true;
}

bool AppDelegate::applicationSupportsSecureRestorableState() const
{
    return true;
}
