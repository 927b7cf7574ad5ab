// portgate_window_shot <out.png> [status|settings]: draws the gateway's window with its real
// widgets and settings (nothing is started) and saves a picture of it. Used under Xvfb to see
// that the window's texts render.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "gateway_core.h"
#include "main_window.h"

int main(int argc, char** argv) {
  using namespace portgate;
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: portgate_window_shot <out.png> [status|settings]\n");
    return 2;
  }
  QApplication::setApplicationName("portgate");
  QString out = QString::fromLocal8Bit(argv[1]);
  bool settingsPage = argc < 3 || QString(argv[2]) != "status";

  QTemporaryDir dir;
  TGatewayCore core(QDir(dir.path()).filePath("portgate.ini").toStdString());
  core.Settings().Server.SetDomains("bank.example;https://online.bank.example:8443");
  TFmMain window;
  window.InitForm("portgate");
  window.BindFrames(&core.Settings(), &core);
  window.LoadControls();
  window.SetDevControls(false);
  window.SetTabsVisible(true);
  window.SetStatusText(QString::fromStdString(core.GetStatusText()));
  window.pCtrl_Host->setCurrentIndex(settingsPage ? 1 : 0);
  window.ShowMainWindow();
  int rc = 1;
  QTimer::singleShot(500, [&] {
    rc = window.grab().save(out, "PNG") ? 0 : 1;
    window.BindFrames(nullptr, nullptr);
    app.quit();
  });
  app.exec();
  if (rc == 0) std::printf("saved %s\n", argv[1]);
  return rc;
}
