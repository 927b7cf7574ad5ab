#include "single_instance.h"

#include <QDataStream>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <unistd.h>

#include "platform/env.h"
#include "platform/text.h"

namespace portgate {

namespace {
// A message is one QStringList; bigger ones are not a command line.
constexpr qint64 kMaxMessage = 64 * 1024;
}  // namespace

TSingleInstance::TSingleInstance(const QString& name, const QString& folder, QObject* parent) : QObject(parent) {
  QString dir = folder.isEmpty() ? QString::fromStdString(plat::Utf16ToUtf8(plat::GetUserTempDir())) : folder;
  path_ = QDir(dir).filePath(name + "-" + QString::number(::getuid()) + ".instance");
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, &TSingleInstance::Accept);
}

TSingleInstance::~TSingleInstance() { server_.close(); }

bool TSingleInstance::SendToRunning(const QStringList& parameters, int timeoutMs) {
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(timeoutMs)) return false;
  QByteArray data;
  QDataStream out(&data, QIODevice::WriteOnly);
  out << parameters;
  socket.write(data);
  if (!socket.waitForBytesWritten(timeoutMs)) return false;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
  return true;
}

bool TSingleInstance::Listen() {
  if (server_.listen(path_)) return true;
  // A socket left behind by an instance that did not end cleanly: nobody answers on it.
  QLocalSocket probe;
  probe.connectToServer(path_);
  if (probe.waitForConnected(500)) return false;
  QLocalServer::removeServer(path_);
  return server_.listen(path_);
}

void TSingleInstance::Accept() {
  while (QLocalSocket* socket = server_.nextPendingConnection()) {
    auto buffer = std::make_shared<QByteArray>();
    QPointer<QLocalSocket> guard(socket);
    auto finish = [this, socket, buffer] {
      QDataStream in(*buffer);
      QStringList parameters;
      in >> parameters;
      if (in.status() == QDataStream::Ok) emit OtherInstance(parameters);
      socket->deleteLater();
    };
    connect(socket, &QLocalSocket::readyRead, this, [socket, buffer] {
      buffer->append(socket->readAll());
      if (buffer->size() > kMaxMessage) socket->abort();
    });
    connect(socket, &QLocalSocket::disconnected, this, [socket, buffer, finish] {
      buffer->append(socket->readAll());
      if (buffer->size() <= kMaxMessage) finish();
      else socket->deleteLater();
    });
  }
}

}  // namespace portgate
