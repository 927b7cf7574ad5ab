#include "thread_dialogs.h"

#include <QCoreApplication>

#include "gui_sync.h"

namespace portgate {

TThreadDialogs::TThreadDialogs(TShow show, std::function<void()> cancelShown)
    : show_(std::move(show)), cancelShown_(std::move(cancelShown)) {}

TThreadDialogs::~TThreadDialogs() { RefuseAll(); }

TModalResult TThreadDialogs::DefaultResult(TMsgDlgButtons buttons) {
  if (buttons & mbNo) return mrNo;
  if (buttons & mbCancel) return mrCancel;
  return mrOk;
}

void TThreadDialogs::Finish(Request& r, TModalResult result) {
  if (r.done) return;
  r.result = result;
  r.done = true;
  cv_.notify_all();
}

TModalResult TThreadDialogs::ShowOne(Request& r) {
  if (OnBeforeThreadDialog) OnBeforeThreadDialog();
  TModalResult result = show_ ? show_(r.caption, r.message, r.type, r.buttons) : DefaultResult(r.buttons);
  if (OnAfterThreadDialog) OnAfterThreadDialog();
  return result;
}

TModalResult TThreadDialogs::MessageDlg(const std::string& caption, const std::string& message, TMsgDlgType type,
                                        TMsgDlgButtons buttons) {
  auto req = std::make_shared<Request>();
  req->caption = caption;
  req->message = message;
  req->type = type;
  req->buttons = buttons;
  if (IsGuiThread()) {
    // The GUI thread cannot wait for itself: its own questions are shown at once.
    {
      std::lock_guard<std::mutex> l(m_);
      if (refusing_) return DefaultResult(buttons);
      ++directOpen_;
    }
    TModalResult r = ShowOne(*req);
    std::lock_guard<std::mutex> l(m_);
    --directOpen_;
    return refusing_ ? DefaultResult(buttons) : r;
  }
  std::unique_lock<std::mutex> l(m_);
  // Without a GUI thread nobody could answer: the default, at once.
  if (refusing_ || !QCoreApplication::instance()) return DefaultResult(buttons);
  queue_.push_back(req);
  std::weak_ptr<TThreadDialogs> weak = weak_from_this();
  PostToGuiThread([weak] {
    if (auto self = weak.lock()) self->Serve();
  });
  cv_.wait(l, [&] { return req->done; });
  return req->result;
}

void TThreadDialogs::Serve() {
  if (serving_) return;  // a nested event loop of the open dialog; the outer loop goes on
  serving_ = true;
  for (;;) {
    std::shared_ptr<Request> req;
    {
      std::lock_guard<std::mutex> l(m_);
      if (queue_.empty()) break;
      req = queue_.front();
      queue_.pop_front();
      shown_ = req;
    }
    TModalResult r = ShowOne(*req);
    std::lock_guard<std::mutex> l(m_);
    shown_.reset();
    Finish(*req, r);
  }
  serving_ = false;
}

void TThreadDialogs::RefuseAll() {
  bool open = false;
  {
    std::lock_guard<std::mutex> l(m_);
    refusing_ = true;
    for (auto& r : queue_) Finish(*r, DefaultResult(r->buttons));
    queue_.clear();
    if (shown_) {
      Finish(*shown_, DefaultResult(shown_->buttons));
      open = true;
    }
    open = open || directOpen_ > 0;
  }
  if (open && cancelShown_) cancelShown_();
}

void TThreadDialogs::Accept() {
  std::lock_guard<std::mutex> l(m_);
  refusing_ = false;
}

bool TThreadDialogs::Refusing() const {
  std::lock_guard<std::mutex> l(m_);
  return refusing_;
}

size_t TThreadDialogs::Waiting() const {
  std::lock_guard<std::mutex> l(m_);
  return queue_.size() + (shown_ ? 1 : 0);
}

}  // namespace portgate
