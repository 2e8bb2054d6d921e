#pragma once

// The application's answers to the platform about its own lifetime.
class AppDelegate {
public:
    // The application ends with its last window: it has no life without one
    // (no dock-only or tray-only mode).
    bool applicationShouldTerminateAfterLastWindowClosed() const;
    // The window's saved state may be restored only in the platform's secure
    // coding form (macOS); nothing else is restored.
    bool applicationSupportsSecureRestorableState() const;
};
