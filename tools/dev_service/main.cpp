// The local control-plane service for the demo run: the endpoints the
// deployment profile names (its two control-plane bases and the plain check
// port) on 127.0.0.1, until interrupted.
#include "app/platform/deployment.h"
#include "tools/dev_service/dev_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QUrl>
#include <cstdio>

using velto::dev::DevEndpointOptions;
using velto::dev::DevService;

namespace {

// Reads a list such as "8443, 8444" into two ports, ignoring spaces and empty parts. A 0 is kept,
// and DevEndpointOptions takes it as any free port.
QList<quint16> parsePorts(const QString &text)
{
    QList<quint16> out;
    for (const QString &p : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        out.append(quint16(p.trimmed().toUInt()));
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velto_dev_service"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local control-plane service for development and tests."));
    parser.addHelpOption();
    QCommandLineOption tlsPorts(QStringLiteral("ports"), QStringLiteral("HTTPS ports, comma separated (default: the profile's bases)."), QStringLiteral("list"));
    QCommandLineOption plainPort(QStringLiteral("plain-port"), QStringLiteral("Plain HTTP port (default: the profile's plain check URL)."), QStringLiteral("port"));
    QCommandLineOption manifest(QStringLiteral("manifest-endpoint"), QStringLiteral("An endpoint the discovery manifest lists (repeatable)."), QStringLiteral("url"));
    QCommandLineOption pki(QStringLiteral("pki-dir"), QStringLiteral("Folder with ca.pem and the certificates."), QStringLiteral("dir"), QString::fromUtf8(VELTO_DEV_PKI_DIR));
    parser.addOptions({tlsPorts, plainPort, manifest, pki});
    // Prints the help or an option error and ends the process by itself, so the code below runs
    // only with a valid command line.
    parser.process(app);

    QList<quint16> ports = parsePorts(parser.value(tlsPorts));
    // Without a port list, the profile's bases decide, but only those on the local host; others
    // name machines this process cannot stand in for. A base without an explicit port counts as
    // 443.
    if (ports.isEmpty()) {
        for (const auto &base : velto::deployment().controlPlaneBases) {
            const QUrl url(QString::fromStdString(base));
            if (url.host() == QLatin1String("localhost") || url.host() == QLatin1String("127.0.0.1"))
                ports.append(quint16(url.port(443)));
        }
    }
    quint16 plain = quint16(parser.value(plainPort).toUInt());
    // Tests whether the option was given rather than whether it is zero, so a plain port of 0 on
    // the command line turns the plain endpoint off instead of falling back to the profile.
    if (!parser.isSet(plainPort)) {
        const QUrl url(QString::fromStdString(velto::deployment().plainCheckUrl));
        if (url.host() == QLatin1String("localhost") || url.host() == QLatin1String("127.0.0.1"))
            plain = quint16(url.port(80));
    }

    // The service lives inside the try block for as long as the event loop runs. A standard
    // exception during setup ends as one line on stderr and exit code 1.
    try {
        DevService service(parser.value(pki));
        service.setManifestEndpoints(parser.values(manifest));
        int n = 0;
        for (quint16 port : ports) {
            // The pre-increment numbers the endpoints from one: base-1, base-2 and so on, in the
            // order of the ports.
            const int index = service.addEndpoint(DevEndpointOptions{QStringLiteral("base-%1").arg(++n), port, true});
            std::printf("velto_dev_service: %s\n", qPrintable(service.baseUrl(index)));
        }
        if (plain) {
            const int index = service.addEndpoint(DevEndpointOptions{QStringLiteral("plain"), plain, false});
            std::printf("velto_dev_service: %s\n", qPrintable(service.baseUrl(index)));
        }
        std::printf("velto_dev_service: ready\n");
        // Output to a pipe is buffered, and exec does not return while the service runs; without
        // the flush, a script waiting for the ready line could wait forever.
        std::fflush(stdout);
        return app.exec();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "velto_dev_service: %s\n", e.what());
        return 1;
    }
}
