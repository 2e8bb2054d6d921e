/*
 * Builds the replies that route handlers return: a body with its matching Content-Type header, or
 * a bare status. The builders leave raw and stallAfterBodyBytes unset, so the reply is well formed
 * unless a handler changes it afterwards.
 */
#include "dev_types.h"

namespace velto::dev {

DevResponse DevResponse::json(int status, const QByteArray &jsonText)
{
    DevResponse r;
    r.status = status;
    r.headers.push_back(std::make_pair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    r.body = jsonText;
    return r;
}

DevResponse DevResponse::text(int status, const QByteArray &text)
{
    DevResponse r;
    r.status = status;
    r.headers.push_back(std::make_pair(QByteArray("Content-Type"), QByteArray("text/plain; charset=utf-8")));
    r.body = text;
    return r;
}

DevResponse DevResponse::empty(int status)
{
    DevResponse r;
    r.status = status;
    return r;
}

} // namespace velto::dev
