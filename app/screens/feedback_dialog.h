#pragma once

#include "app/control_plane/control_plane_api.h"
#include "app/ui/modal_dialog.h"

#include <QCoroTask>
#include <QStringList>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace velto {

class AccountIdentity;
class Chip;
class ErrorReportState;
class InlineSpinner;

// The anonymous problem report: a category, a description of at most 500
// characters and an optional sanitised summary, sent to the control plane.
// Its state lives only while it is open; a tap outside closes it, and a
// report in flight still finishes and is answered on the settings page.
class FeedbackDialog : public ModalDialog {
    Q_OBJECT
public:
    // Opens over the window of `page`; not awaited.
    // The content's width where the window allows it.
    static constexpr int kContentWidth = 360;

    // The report carries the identity's ticket and a summary read from
    // `errors`; both outlive the dialog.
    static FeedbackDialog *show(QWidget *page, const AccountIdentity &identity, ControlPlaneApi controlPlane,
                                const ErrorReportState &errors,
                                const QStringList &workingRegions);

    const QString &feedbackCategory() const { return m_category; }
    bool attachLogs() const { return m_attachLogs; }
    bool isSending() const { return m_sending; }

    QCoro::Task<> submitFeedback();

private:
    FeedbackDialog(QWidget *page, const AccountIdentity &identity, ControlPlaneApi controlPlane,
                   const ErrorReportState &errors,
                   QStringList workingRegions);
    void setCategory(const QString &value);
    void setSending(bool sending);
    void limitDescription();
    void retranslate();

    QPointer<QWidget> m_page;
    const AccountIdentity *m_identity;
    ControlPlaneApi m_controlPlane;
    const ErrorReportState *m_errors;
    QStringList m_regions;
    QString m_category;
    bool m_attachLogs = true;
    bool m_sending = false;

    QList<Chip *> m_chips;
    QPlainTextEdit *m_description = nullptr;
    QLabel *m_counter = nullptr;
    QCheckBox *m_attach = nullptr;
    QLabel *m_attachText = nullptr;
    QPushButton *m_close = nullptr;
    QPushButton *m_submit = nullptr;
    InlineSpinner *m_spinner = nullptr;
};

} // namespace velto
