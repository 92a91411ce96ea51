// The widget set of the windowed build, on GTK 2. The application's queue
// wakes GTK's own main loop through an idle source, which GLib lets any
// thread add; the pending calls then run on the main thread.
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "platform/Application.h"
#include "platform/Exception.h"
#include "platform/FormPeer.h"
#include "platform/WidgetSet.h"

namespace {

// Runs the program's part of a GTK callback. An exception must never unwind
// into GTK's C frames: it goes to the application's handler instead.
template <typename Work>
void Guarded(Work&& work) noexcept {
  // Runs the work on the calling thread; the noexcept signature keeps every GTK callback that
  // wraps its work in Guarded from ever letting an exception escape.
  try {
    work();
  } catch (const std::exception& e) {
    // When no Application exists, the exception is swallowed without a report.
    if (Application) Application->HandleException(Application, e);
  } catch (...) {
    if (Application) Application->HandleException(Application, Exception("An error of unknown kind was raised."));
  }
}

// The main form drawn with GTK 2: fixed positions as designed, the button
// and the memo following the right and bottom edges of a resized window.
class TGtkFormPeer : public TFormPeer {
public:
  // The pulse timeout holds a raw pointer to the bar, so it is removed before the window and its
  // children are destroyed.
  ~TGtkFormPeer() override {
    if (pulse_) g_source_remove(pulse_);
    if (window_) gtk_widget_destroy(window_);
  }

  void Create(const TFormEvents& events) override {
    events_ = events;
    // Builds a top-level window centred on screen, with a GtkFixed that holds every child at a
    // pixel position.
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    fixed_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window_), fixed_);

    label_ = gtk_label_new("");
    gtk_fixed_put(GTK_FIXED(fixed_), label_, 16, 16);
    bar_ = gtk_progress_bar_new();
    gtk_widget_set_size_request(bar_, 448, 13);
    gtk_fixed_put(GTK_FIXED(fixed_), bar_, 16, 40);

    arrowBox_ = gtk_event_box_new();
    // Without its own GdkWindow, the event box draws no background over the form but still
    // receives clicks on the arrow.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(arrowBox_), FALSE);
    arrow_ = gtk_arrow_new(GTK_ARROW_DOWN, GTK_SHADOW_NONE);
    gtk_widget_set_size_request(arrow_, 12, 12);
    gtk_container_add(GTK_CONTAINER(arrowBox_), arrow_);
    gtk_fixed_put(GTK_FIXED(fixed_), arrowBox_, 16, 64);

    memoScroll_ = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(memoScroll_), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(memoScroll_), GTK_SHADOW_IN);
    memo_ = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(memo_), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(memo_), GTK_WRAP_NONE);
    gtk_container_add(GTK_CONTAINER(memoScroll_), memo_);
    gtk_widget_set_size_request(memoScroll_, 448, 144);
    gtk_fixed_put(GTK_FIXED(fixed_), memoScroll_, 16, 80);

    button_ = gtk_button_new_with_label("Cancel");
    gtk_widget_set_size_request(button_, 75, 25);
    gtk_fixed_put(GTK_FIXED(fixed_), button_, 389, 240);

    // Each handler gets this form as user data; TFormEvents members are reached through Fire,
    // which skips unset events.
    g_signal_connect(button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       static_cast<TGtkFormPeer*>(self)->Fire(&TFormEvents::CancelClick);
                     }), this);
    g_signal_connect(arrowBox_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                       // A quick second click also brings a GDK_2BUTTON_PRESS: one toggle per click.
                       if (e->type == GDK_BUTTON_PRESS) static_cast<TGtkFormPeer*>(self)->Fire(&TFormEvents::ArrowClick);
                       return TRUE;
                     }), this);
    // Returning TRUE stops GTK from destroying the window on close, so the window and its widgets
    // stay valid after CloseQuery.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<TGtkFormPeer*>(self)->Fire(&TFormEvents::CloseQuery);
                       return TRUE;  // the form hides the window itself
                     }), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer self) -> gboolean {
                       // Returning FALSE lets every key other than Escape propagate to the focused
                       // widget.
                       if (key->keyval != GDK_Escape) return FALSE;
                       static_cast<TGtkFormPeer*>(self)->Fire(&TFormEvents::CancelClick);
                       return TRUE;
                     }), this);
    // The window's allocation drives Anchor, so the children follow the window whenever it is
    // resized.
    g_signal_connect(window_, "size-allocate", G_CALLBACK(+[](GtkWidget*, GtkAllocation* a, gpointer self) {
                       Guarded([&] { static_cast<TGtkFormPeer*>(self)->Anchor(a->width, a->height); });
                     }), this);
    // The arrow box has a GdkWindow only once it is realized, so the hand cursor is set here; the
    // window keeps its own reference, so unref is safe.
    g_signal_connect(arrowBox_, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                       GdkCursor* hand = gdk_cursor_new(GDK_HAND2);
                       gdk_window_set_cursor(gtk_widget_get_window(w), hand);
                       gdk_cursor_unref(hand);
                     }), nullptr);
    // Only the children are shown here; the window itself waits for Show.
    gtk_widget_show_all(fixed_);
  }

  void Render(const TFormView& view) override {
    gtk_window_set_title(GTK_WINDOW(window_), view.Caption.c_str());
    gtk_label_set_text(GTK_LABEL(label_), view.Label.c_str());
    gtk_button_set_label(GTK_BUTTON(button_), view.Button.c_str());
    SetMarquee(view.Marquee);
    // Position 30 of Maximum 120 gives 0.25, 150 of 120 is capped at 1.0, and Maximum 0 gives an
    // empty bar.
    if (!view.Marquee)
      gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_),
                                    view.Maximum > 0 ? std::min(1.0, double(view.Position) / view.Maximum) : 0.0);
    gtk_arrow_set(GTK_ARROW(arrow_), view.ArrowDown ? GTK_ARROW_DOWN : GTK_ARROW_RIGHT, GTK_SHADOW_NONE);
    // Scrolls only when the memo becomes visible, so a hidden memo that received lines opens on
    // its newest line.
    if (view.MemoVisible && !gtk_widget_get_visible(memoScroll_)) {
      gtk_widget_show(memoScroll_);
      ScrollToNewest();
    } else if (!view.MemoVisible) {
      gtk_widget_hide(memoScroll_);
    }
    // width_ and height_ start at 0, so the first Render with a non-zero size always applies the
    // sizing.
    if (view.Sizeable != sizeable_ || view.Width != width_ || view.Height != height_) {
      // The top edge stays where it is when the window grows or shrinks.
      int x = 0, y = 0;
      const bool placed = gtk_widget_get_visible(window_);
      if (placed) gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      sizeable_ = view.Sizeable;
      gtk_window_set_resizable(GTK_WINDOW(window_), view.Sizeable);
      // A sizeable window only gets a 120 by 112 minimum; a fixed one is pinned to the view's
      // size.
      gtk_widget_set_size_request(window_, view.Sizeable ? 120 : view.Width, view.Sizeable ? 112 : view.Height);
      // While sizeable, the width from the previous Render is kept and only the height changes; on
      // the first Render, width_ is 0 and view.Width is used.
      const int width = view.Sizeable ? (width_ ? width_ : view.Width) : view.Width;
      gtk_window_resize(GTK_WINDOW(window_), width, view.Height);
      width_ = view.Width;
      height_ = view.Height;
      if (placed) gtk_window_move(GTK_WINDOW(window_), x, y);
    }
  }

  void AppendMemoLine(const std::string& line) override {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(memo_));
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    // The newline goes before each line except the first, so the buffer never starts with an empty
    // line.
    if (gtk_text_buffer_get_char_count(buffer) > 0) gtk_text_buffer_insert(buffer, &end, "\n", 1);
    // GTK insists on valid UTF-8; a broken line is shown with replacements.
    gchar* valid = g_utf8_make_valid_compat(line);
    gtk_text_buffer_insert(buffer, &end, valid, -1);
    g_free(valid);
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_place_cursor(buffer, &end);
    ScrollToNewest();
  }

  void Show() override { gtk_widget_show(window_); }
  void Hide() override { gtk_widget_hide(window_); }

private:
  static gchar* g_utf8_make_valid_compat(const std::string& s) {
    // Valid UTF-8 is copied as is; the caller must g_free the result either way.
    if (g_utf8_validate(s.c_str(), static_cast<gssize>(s.size()), nullptr)) return g_strdup(s.c_str());
    std::string out;
    // Each byte at or above 0x80 becomes '?', so every non-ASCII character is lost, not only the
    // broken ones.
    for (unsigned char c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return g_strdup(out.c_str());
  }

  // The newest line in view, read from its start: scrolling to the caret at
  // the end of a long line would hide the beginning of every line.
  void ScrollToNewest() {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(memo_));
    GtkTextIter last;
    gtk_text_buffer_get_end_iter(buffer, &last);
    gtk_text_iter_set_line_offset(&last, 0);
    // The mark is created once and reused; left gravity keeps it before text inserted at its
    // position.
    if (!scrollMark_) scrollMark_ = gtk_text_buffer_create_mark(buffer, nullptr, &last, TRUE);
    gtk_text_buffer_move_mark(buffer, scrollMark_, &last);
    gtk_text_view_scroll_to_mark(GTK_TEXT_VIEW(memo_), scrollMark_, 0.0, FALSE, 0.0, 0.0);
    // Resetting the horizontal scroll shows the start of the newest line even if it is wider than
    // the memo.
    gtk_adjustment_set_value(gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(memoScroll_)), 0.0);
  }

  void Fire(std::function<void()> TFormEvents::*event) {
    Guarded([&] {
      // An empty std::function member is skipped, so unset events cost nothing.
      if (events_.*event) (events_.*event)();
    });
  }

  void SetMarquee(bool on) {
    if (on && !pulse_) {
      // The 100 ms timeout returns TRUE to repeat; its id in pulse_ is the only way to stop it.
      pulse_ = g_timeout_add(100, +[](gpointer bar) -> gboolean {
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(bar));
        return TRUE;
      }, bar_);
    } else if (!on && pulse_) {
      g_source_remove(pulse_);
      pulse_ = 0;
    }
  }

  // Keeps the bar and the memo stretched, and the button 16 pixels from the
  // right and 15 from the bottom edge.
  void Anchor(int width, int height) {
    // Changing size requests queues another allocation; the early return keeps an unchanged size
    // from doing the work again.
    if (width == lastWidth_ && height == lastHeight_) return;
    lastWidth_ = width;
    lastHeight_ = height;
    gtk_widget_set_size_request(bar_, std::max(1, width - 32), 13);
    gtk_widget_set_size_request(memoScroll_, std::max(1, width - 32), std::max(1, height - 136));
    // A 480 by 280 window gives a 448-wide bar, a 448 by 144 memo and the button at 389, 240, the
    // positions Create uses.
    gtk_fixed_move(GTK_FIXED(fixed_), button_, width - 16 - 75, height - 15 - 25);
  }

  TFormEvents events_;
  GtkWidget* window_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* bar_ = nullptr;
  GtkWidget* arrowBox_ = nullptr;
  GtkWidget* arrow_ = nullptr;
  GtkWidget* memoScroll_ = nullptr;
  GtkWidget* memo_ = nullptr;
  GtkWidget* button_ = nullptr;
  // 0 means no pulse timeout is armed.
  guint pulse_ = 0;
  GtkTextMark* scrollMark_ = nullptr;
  bool sizeable_ = true;
  int width_ = 0, height_ = 0;
  // -1 makes the first allocation always run Anchor.
  int lastWidth_ = -1, lastHeight_ = -1;
};

class TGtkWidgetSet : public TWidgetSet {
public:
  bool Headless() const override { return false; }

  bool Initialize(std::string& error) override {
    // gtk_init_check reports a missing display instead of aborting.
    if (gtk_init_check(nullptr, nullptr)) {
      initialized_ = true;
      return true;
    }
    const char* display = g_getenv("DISPLAY");
    // A DISPLAY that is set names the display that failed; an unset or empty one gets its own
    // message.
    error = display && *display ? std::string("cannot open the display \"") + display + "\""
                                : std::string("no display is set (DISPLAY is empty)");
    return false;
  }

  void RunLoop(TApplication& app) override {
    if (!initialized_) return;
    app_ = &app;
    // Handles calls posted before the loop; if they terminated the application, gtk_main is never
    // entered.
    Service();
    if (!app.Terminated()) {
      inLoop_ = true;
      gtk_main();
      inLoop_ = false;
    }
    // No timeout may fire after the loop ends, when app_ is cleared.
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
    app_ = nullptr;
  }

  void WakeUp() override {
    // The exchange lets only the first of several wake-ups, from any thread, add an idle source
    // until OnIdle runs.
    if (!initialized_ || scheduled_.exchange(true)) return;
    g_idle_add(&TGtkWidgetSet::OnIdle, this);
  }

  void Quit() override {
    // gtk_main_quit is called only while gtk_main runs, so Quit before or after the loop does
    // nothing.
    if (inLoop_) gtk_main_quit();
  }

  std::unique_ptr<TFormPeer> CreateFormPeer() override { return std::make_unique<TGtkFormPeer>(); }

private:
  static gboolean OnIdle(gpointer self) {
    auto* ws = static_cast<TGtkWidgetSet*>(self);
    // Cleared before Service so a post made during Service schedules another idle run.
    ws->scheduled_ = false;
    Guarded([ws] { ws->Service(); });
    return G_SOURCE_REMOVE;
  }

  static gboolean OnTimer(gpointer self) {
    auto* ws = static_cast<TGtkWidgetSet*>(self);
    // G_SOURCE_REMOVE destroys this source, so its id is dropped and Service does not remove it
    // again.
    ws->timer_ = 0;
    Guarded([ws] { ws->Service(); });
    return G_SOURCE_REMOVE;
  }

  // Delivers what is due and arms one GLib timeout for the next timer.
  void Service() {
    if (!app_) return;
    app_->ProcessPendingCalls();
    // Timers fire only if the pending calls did not terminate the application.
    if (!app_->Terminated()) app_->FireDueTimers();
    if (app_->Terminated()) {
      Quit();
      return;
    }
    // Only one timeout is armed at a time; each Service call replaces the last.
    if (timer_) g_source_remove(timer_);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        app_->NextTimerDeadline() - std::chrono::steady_clock::now());
    // A deadline 250 ms away waits 250 ms, a passed one 0 ms, and one 5 minutes away 60000 ms,
    // after which Service runs and re-arms.
    const auto ms = std::max<long long>(0, std::min<long long>(wait.count(), 60000));
    timer_ = g_timeout_add(static_cast<guint>(ms), &TGtkWidgetSet::OnTimer, this);
  }

  bool initialized_ = false;
  bool inLoop_ = false;
  // Atomic because WakeUp may be called from any thread.
  std::atomic<bool> scheduled_{false};
  TApplication* app_ = nullptr;
  guint timer_ = 0;
};

}  // namespace

// Hands out the GTK widget set; nothing runs until Initialize succeeds.
std::unique_ptr<TWidgetSet> CreateGtkWidgetSet() { return std::make_unique<TGtkWidgetSet>(); }
