#pragma once
// The form window: every object of the form's table as a widget at its place and size, and a
// person's gestures on those widgets turned into the form model's gestures. No widget changes
// a value, a list or the focus by itself: each gesture goes to the Form, and the widgets then
// show what the model holds.
#include <QColor>
#include <QWidget>
#include <map>
#include <string_view>
#include <vector>

#include "fu/frame/form.h"
#include "fu/qt/geometry.h"

class QAbstractButton;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace fu::qt {

class DesktopServices;

// The colour of the page: a light cream on which both box colours, Gray (192, 192, 192) and
// Red (255, 0, 0), stand out.
inline constexpr QRgb kPageColor = qRgb(255, 250, 232);

class FormWindow : public QWidget, public frame::FormObserver {
 public:
  // Builds the widgets of `form` and observes it. `services` is told when each gesture has
  // been handled (its progress window closes then).
  FormWindow(frame::Form& form, DesktopServices& services, QWidget* parent = nullptr);
  ~FormWindow() override;
  FormWindow(const FormWindow&) = delete;
  FormWindow& operator=(const FormWindow&) = delete;

  [[nodiscard]] frame::Form& form() const { return form_; }
  [[nodiscard]] Dpi dpi() const { return dpi_; }

  // The widget that shows an object: the window for the form, the page, the box, a picker's
  // edit line for a Field, the picker's drop-down arrow for a List, a push button, or the
  // label of a Text. Null for an object that has none.
  [[nodiscard]] QWidget* widget_of(const frame::Object& o) const;
  [[nodiscard]] QWidget* widget_of(std::string_view name_or_path) const;
  // A picker's parts (null when `field` is not a picker).
  [[nodiscard]] QLineEdit* edit_of(const frame::Object& field) const;
  [[nodiscard]] QAbstractButton* arrow_of(const frame::Object& field) const;
  [[nodiscard]] QListWidget* dropdown_of(const frame::Object& field) const;
  // The colour the box widget paints.
  [[nodiscard]] QColor box_color_shown() const;

  // ---- Gestures, as the widgets report them ----
  void open_form();  // the form opens (its page's open event)
  // Opens the form once the window has been placed and shown (its first expose), so that the
  // start-up messages stand centred in front of it. Call before or after show().
  void open_when_placed();
  void click_picker(frame::Object& field);
  void click_arrow(frame::Object& field);
  void choose(frame::Object& field, const QString& text);
  void type(frame::Object& target, const QString& text);
  void clear(frame::Object& field);
  void leave();
  void press(frame::Object& button);

  // ---- FormObserver ----
  void box_color(frame::Object& box, frame::Rgb c) override;
  void focus_changed(frame::Object* now) override;
  void value_changed(frame::Object& field) override;
  void list_changed(frame::Object& list) override;
  void dropdown(frame::Object& list, bool open) override;
  void closed() override;

 protected:
  void closeEvent(QCloseEvent* e) override;
  // Tab and Shift+Tab: through the pickers, then the buttons (see docs/desktop.md).
  bool focusNextPrevChild(bool next) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  struct Picker {
    frame::Object* field = nullptr;
    frame::Object* list = nullptr;
    QLineEdit* edit = nullptr;
    QAbstractButton* arrow = nullptr;
    QListWidget* popup = nullptr;
    bool list_dirty = true;
  };
  template <class F>
  void gesture(F&& f);
  void build();
  void describe();
  void open_now();
  void close_after_stop();
  void sync();
  void follow_focus();
  void fill_popup(Picker& p);
  void place_popup(Picker& p);
  [[nodiscard]] QRect pixels(const frame::Object& o) const;
  Picker* picker_for(const frame::Object* field_or_list);
  const Picker* picker_for(const frame::Object* field_or_list) const;

  frame::Form& form_;
  DesktopServices& services_;
  Dpi dpi_;
  QWidget* page_ = nullptr;
  QWidget* box_ = nullptr;
  std::map<const frame::Object*, QWidget*> widgets_;
  std::vector<Picker> pickers_;
  // Keyboard order: pickers, then buttons.
  std::vector<frame::Object*> tab_order_;
  // The button that holds the keyboard focus after Tab (the model's focus is then the page).
  QPushButton* keyboard_button_ = nullptr;
  bool busy_ = false;
  // The frame around the widget with the keyboard focus.
  QWidget* focus_frame_ = nullptr;
  // The Tab stop whose picker refused the focus, and where the focus stayed then.
  int tab_refused_ = -1;
  frame::Object* tab_refused_from_ = nullptr;
  bool open_pending_ = false;
  bool asking_stop_ = false;
  bool close_when_done_ = false;
};

}  // namespace fu::qt
