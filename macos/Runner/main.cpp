// The host program: creates the application object and the main window and
// hands them to the application library's entry point.
#include "app/ui/app_main.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Velto"));
    QApplication::setOrganizationName(QStringLiteral("Velto"));
    QMainWindow window;
    window.resize(420, 760);
    window.setMinimumSize(380, 640);
    velto::appMain(&window);
    return app.exec();
}
