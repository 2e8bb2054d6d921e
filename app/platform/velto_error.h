#pragma once

#include <QString>
#include <exception>
#include <string>

namespace velto {

// The one failure type: a plain, user-readable message. Screens show
// displayText() ("Exception: " + message) unless their behaviour strips it.
class VeltoError : public std::exception {
public:
    explicit VeltoError(QString message)
        : m_message(std::move(message)), m_utf8(m_message.toStdString()) {}

    const QString &message() const { return m_message; }
    QString displayText() const { return QStringLiteral("Exception: ") + m_message; }
    const char *what() const noexcept override { return m_utf8.c_str(); }

private:
    QString m_message;
    std::string m_utf8;
};

// The plain message of any failure (no "Exception: " prefix), for log lines
// and for failures passed on in another form.
inline QString errorMessage(const std::exception &e)
{
    if (auto *v = dynamic_cast<const VeltoError *>(&e))
        return v->message();
    return QString::fromUtf8(e.what());
}

// Display text of any failure caught at a boundary.
inline QString errorDisplayText(const std::exception &e)
{
    if (auto *v = dynamic_cast<const VeltoError *>(&e))
        return v->displayText();
    return QStringLiteral("Exception: ") + errorMessage(e);
}

} // namespace velto
