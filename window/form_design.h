// The main window's design, once for both front ends (Qt and Win32): its
// components with their designer names, bounds at 96 dpi, captions, tab
// order, and the rule by which FormResize moves them with the window's outer
// width. Plain data: neither toolkit's types.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vendrel::design {

// The application title: the name on the task bar and the title of the
// standard error box.
inline constexpr char kApplicationTitle[] = "Vendrel";
inline constexpr char kFormCaption[] = "Vendrel by Karvane (2009-11-18)";
inline constexpr char kLogFileName[] = "Vendrel.log";

inline constexpr char kCopyFolderTitle[] = "Specify ALREADY COPIED folder with bad timestamps:";
inline constexpr char kOriginalFolderTitle[] = "Specify ORIGINAL timestamped folder:";

// "MS Sans Serif", 11 pixels high at 96 dpi (8 points), where it is installed.
inline constexpr char kFontFamily[] = "MS Sans Serif";
inline constexpr int kFontHeight = 11;
inline constexpr int kFontPoints = 8;

// The window's outer size at design time (a Windows frame included) and its
// client area.
inline constexpr int kOuterWidth = 491;
inline constexpr int kOuterHeight = 210;
inline constexpr int kClientWidth = 483;
inline constexpr int kClientHeight = 176;

// The smallest window at which no control covers another: the fields keep
// this width (so the "..." buttons, left of "Copy", stay clear of the
// labels), and the list shows a few lines below the panel.
inline constexpr int kMinimumFieldWidth = 64;
inline constexpr int kMinimumClientHeight = 66 + 48;

// TimeMode from the checked states of the four choices ("Default",
// "Creation", "Access", "Modification"): the first checked one wins; with
// none checked the mode keeps its `current` value.
constexpr int TimeModeFromChoices(const std::array<bool, 4>& checked, int current) {
  for (int mode = 0; mode < 4; ++mode) {
    if (checked[static_cast<size_t>(mode)]) return mode;
  }
  return current;
}

struct Bounds {
  int left, top, width, height;
};

enum class Kind { kMemo, kPanel, kLabel, kButton, kEdit, kRadioButton };
enum class Parent { kForm, kPanel };

// What FormResize does with a component for the outer width W.
enum class Follow {
  kNothing,
  kWidth,  // width = W - margin
  kLeft,   // left = W - margin
};

struct Component {
  std::string_view name;
  Kind kind;
  Parent parent;
  Bounds bounds;
  std::string_view caption;
  // The place in the window's tab sequence, or -1 for a component that
  // takes no focus. Memo1 first, then the panel's controls, then the "..."
  // buttons: the panel comes before the buttons that lie over it.
  int tab;
  Follow follow;
  int margin;
  // Filled by the top edge of the window's client area (Panel1) or by what
  // the top leaves (Memo1): the component spans the client width.
  bool aligned;
};

// Indexes into kComponents.
enum Id : size_t {
  kMemo1,
  kPanel1,
  kLabel1,
  kLabel2,
  kButton1,
  kEdit1,
  kEdit2,
  kRadioButton1,
  kRadioButton2,
  kRadioButton3,
  kRadioButton4,
  kButton2,
  kButton3,
  kComponentCount
};

inline constexpr std::array<Component, kComponentCount> kComponents = {{
    {"Memo1", Kind::kMemo, Parent::kForm, {0, 66, 483, 110}, "", 0, Follow::kNothing, 0, true},
    {"Panel1", Kind::kPanel, Parent::kForm, {0, 0, 483, 66}, "", -1, Follow::kNothing, 0, true},
    {"Label1",
     Kind::kLabel,
     Parent::kPanel,
     {21, 8, 75, 13},
     "New files are in:",
     -1,
     Follow::kNothing,
     0,
     false},
    {"Label2",
     Kind::kLabel,
     Parent::kPanel,
     {8, 32, 88, 13},
     "Original files are in:",
     -1,
     Follow::kNothing,
     0,
     false},
    {"Button1",
     Kind::kButton,
     Parent::kPanel,
     {287, 13, 43, 28},
     "Copy",
     1,
     Follow::kLeft,
     140,
     false},
    {"Edit1", Kind::kEdit, Parent::kPanel, {98, 4, 161, 21}, "", 2, Follow::kWidth, 270, false},
    {"Edit2", Kind::kEdit, Parent::kPanel, {98, 28, 161, 21}, "", 3, Follow::kWidth, 270, false},
    {"RadioButton1",
     Kind::kRadioButton,
     Parent::kPanel,
     {336, 0, 81, 17},
     "Default",
     4,
     Follow::kLeft,
     90,
     false},
    {"RadioButton2",
     Kind::kRadioButton,
     Parent::kPanel,
     {336, 16, 81, 17},
     "Creation",
     5,
     Follow::kLeft,
     90,
     false},
    {"RadioButton3",
     Kind::kRadioButton,
     Parent::kPanel,
     {336, 32, 81, 17},
     "Access",
     6,
     Follow::kLeft,
     90,
     false},
    {"RadioButton4",
     Kind::kRadioButton,
     Parent::kPanel,
     {336, 48, 81, 17},
     "Modification",
     7,
     Follow::kLeft,
     90,
     false},
    {"Button2",
     Kind::kButton,
     Parent::kForm,
     {261, 4, 21, 21},
     "...",
     8,
     Follow::kLeft,
     170,
     false},
    {"Button3",
     Kind::kButton,
     Parent::kForm,
     {262, 28, 21, 21},
     "...",
     9,
     Follow::kLeft,
     170,
     false},
}};

// The caption of the "Copy" button while a run lasts.
inline constexpr char kStopCaption[] = "Stop";

// The message list's own entries, in both windows' context menus.
inline constexpr char kCopyAllCaption[] = "Copy all lines";
inline constexpr char kSaveListCaption[] = "Save the list as...";
inline constexpr char kUndoCaption[] = "Undo the last run";

// The component's bounds for the outer width W by the resize rule, with every
// design length passed through `scale` (the monitor's dpi against 96; W is
// already in the monitor's pixels). A width below zero is shown as none.
template <typename Scale>
Bounds ResizedBounds(const Component& component, int W, Scale scale) {
  const Bounds design = component.bounds;
  Bounds bounds = {scale(design.left), scale(design.top), scale(design.width),
                   scale(design.height)};
  if (component.follow == Follow::kWidth) bounds.width = W - scale(component.margin);
  if (component.follow == Follow::kLeft) bounds.left = W - scale(component.margin);
  if (bounds.width < 0) bounds.width = 0;
  return bounds;
}

inline Bounds ResizedBounds(const Component& component, int W) {
  return ResizedBounds(component, W, [](int length) { return length; });
}

// The smallest outer width at which no control covers another (see
// kMinimumFieldWidth).
constexpr int MinimumOuterWidth() { return kComponents[kEdit1].margin + kMinimumFieldWidth; }

// The components in tab order.
inline std::array<Id, 10> TabOrder() {
  std::array<Id, 10> order{};
  for (size_t i = 0; i < kComponentCount; ++i) {
    if (kComponents[i].tab >= 0) order[static_cast<size_t>(kComponents[i].tab)] = Id(i);
  }
  return order;
}

}  // namespace vendrel::design
