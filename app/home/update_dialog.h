#pragma once

#include "app/control_plane/version_check.h"

#include <QCoroTask>
#include <QPointer>

class QWidget;

namespace velto {

class ModalDialog;

// The update dialog: the version line, the change log, the file's SHA-256
// and the buttons to download, copy the link or use a mirror. A forced
// update cannot be dismissed (no tap outside, no Escape, no "Later").
class UpdateDialog {
public:
    UpdateDialog() = delete;

    // Object names of the buttons (tests and outside drivers find them so).
    static constexpr const char *kLaterButton = "updLaterButton";
    static constexpr const char *kCopyButton = "updCopyButton";
    static constexpr const char *kMirrorButton = "updMirrorButton";
    static constexpr const char *kOpenButton = "updOpenButton";

    // The dialog for `offer` over the window of `anyWidgetInWindow`, built
    // but not shown yet.
    static ModalDialog *build(const UpdateOffer &offer, QWidget *anyWidgetInWindow);
    // Builds and shows it; returns it (it deletes itself once closed).
    static ModalDialog *show(const UpdateOffer &offer, QWidget *anyWidgetInWindow);

    // The home screen's entry point, once per run of `check` (the screen's
    // own, read only before the first wait): checks, and shows the dialog
    // over `home` when there is an update and `home` is still shown.
    // Completes when the dialog is shown or the check ended without one.
    static QCoro::Task<> checkForUpdateAndPrompt(QWidget *home, ControlPlaneApi controlPlane, VersionCheck &check);
};

} // namespace velto
