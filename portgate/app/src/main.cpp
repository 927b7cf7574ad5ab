// portgate: the tray program of the local command gateway.
#include <QApplication>
#include <QDir>
#include <QFileInfo>

#include "gateway_core.h"
#include "main_controller.h"
#include "main_window.h"
#include "single_instance.h"

#include "platform/files.h"
#include "platform/text.h"
#include "portgate/domains.h"
#include "portgate/log.h"
#include "portgate/server_status.h"
#include "portgate/sys_utils.h"
#include "portgate/trace.h"

int main(int argc, char** argv) {
  using namespace portgate;
  // Without a display (a server, a second start from a console) the window is drawn offscreen.
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setApplicationName(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(QIcon(":/portgate/app.png"));

  // What the units report when they start.
  LogMessage(nullptr, GetHostNameStatus(LoopbackHostName), 2);
  LogMessage(nullptr, GetOpenSSLStatus(), 2);

  TSingleInstance instance(QApplication::applicationName());
  if (instance.SendToRunning(QApplication::arguments().mid(1))) {
    LogMessage(nullptr, "Another instance is running! Exiting...", 2);
    FreeHostLoger();
    return 0;
  }
  if (!instance.Listen()) LogMessage(nullptr, "Single-instance socket cannot be made", 1, instance.SocketPath().toStdString());

  int rc = 0;
  {
    // The settings are saved after a successful start; their folder must exist for that.
    std::string ini = GetHostIniFileName();
    plat::ForceDirectories(plat::Utf8ToUtf16(ExtractFileDir(ini)), 0700);

    TGatewayCore core;
    TFmMain window;
    TMainController controller(window, &core);
    window.SetController(&controller);
    QObject::connect(&instance, &TSingleInstance::OtherInstance, &controller, &TMainController::OtherInstance);
    controller.Create();
    rc = app.exec();
    // The window's stop sequence runs while the core still exists; the core then stops what is
    // left and waits for the connection threads.
    controller.Destroy();
    window.SetController(nullptr);
    SetUserDialogs(nullptr);
  }
  FreeHostLoger();
  return rc;
}
