#pragma once
// One instance per user and program name: the first start listens on a local socket in the
// user's runtime folder (owner-only); a later start hands its command-line parameters to it and
// ends.
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

namespace portgate {

class TSingleInstance : public QObject {
  Q_OBJECT
 public:
  // name: the program's file name; folder: where the socket lies (the user's runtime folder
  // when empty).
  explicit TSingleInstance(const QString& name, const QString& folder = {}, QObject* parent = nullptr);
  ~TSingleInstance() override;

  QString SocketPath() const { return path_; }
  // True when a running instance took the parameters.
  bool SendToRunning(const QStringList& parameters, int timeoutMs = 3000);
  // Starts the message server; false when the socket cannot be made.
  bool Listen();

 signals:
  void OtherInstance(const QStringList& parameters);

 private:
  void Accept();
  QString path_;
  QLocalServer server_;
};

}  // namespace portgate
