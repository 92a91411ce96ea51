#pragma once
// What a widget set does for the main form: it shows the form's view and
// reports the user's clicks. The form's logic never depends on which peer it
// has; the headless peer draws nothing.
#include <functional>
#include <memory>
#include <string>

struct TFormView {
  std::string Caption;
  std::string Label;
  std::string Button;
  bool Marquee = false;  // busy style until real progress is known
  int Maximum = 100;
  int Position = 0;
  bool ArrowDown = true;  // down: the log is shown; right: it is hidden
  bool MemoVisible = true;
  bool Sizeable = false;  // dialog border when false
  int Width = 480;
  int Height = 280;
};

struct TFormEvents {
  std::function<void()> CancelClick;  // the button, or the Escape key
  std::function<void()> ArrowClick;
  std::function<void()> CloseQuery;  // the window manager's close
};

class TFormPeer {
public:
  virtual ~TFormPeer() = default;
  virtual void Create(const TFormEvents& events) = 0;
  // Brings the drawn window in line with the view; the top edge stays.
  virtual void Render(const TFormView& view) = 0;
  virtual void AppendMemoLine(const std::string& line) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
};

std::unique_ptr<TFormPeer> CreateNullFormPeer();
