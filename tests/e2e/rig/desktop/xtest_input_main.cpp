// A program of the desktop account's: input as a user's hands give it, through XTEST.
//
//   xtest_input click X Y    the pointer to X,Y, the input focus to the window there (there is
//                            no window manager to give it on a click), then button 1
//   xtest_input keys         Ctrl+V
//   xtest_input middle X Y   the pointer to X,Y, then button 2
//
// It exits 0 once the server has the input; 2 on bad arguments, 1 when the display or the
// window is not there.
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

xcb_connection_t* c = nullptr;
xcb_window_t root = XCB_WINDOW_NONE;

xcb_keycode_t Keycode(xcb_keysym_t sym) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> r(
      xcb_get_keyboard_mapping_reply(
          c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr),
      free);
  if (!r) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  const int perKey = r->keysyms_per_keycode;
  for (int i = 0; i < count * perKey; ++i) {
    if (syms[i] == sym) return static_cast<xcb_keycode_t>(setup->min_keycode + i / perKey);
  }
  return 0;
}

void Fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
  xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, root, x, y, 0);
  xcb_flush(c);
  usleep(60 * 1000);
}

void Click(uint8_t button) {
  Fake(XCB_BUTTON_PRESS, button);
  Fake(XCB_BUTTON_RELEASE, button);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc > 1 ? argv[1] : "";
  const bool pointed = action == "click" || action == "middle";
  if (pointed ? argc != 4 : (action != "keys" || argc != 2)) return 2;
  c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  if (pointed) {
    Fake(XCB_MOTION_NOTIFY, 0, static_cast<int16_t>(std::atoi(argv[2])),
         static_cast<int16_t>(std::atoi(argv[3])));
  }
  if (action == "click") {
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&free)> under(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr), free);
    if (!under || under->child == XCB_WINDOW_NONE) return 1;
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, under->child, XCB_CURRENT_TIME);
    Click(1);
  } else if (action == "middle") {
    Click(2);
  } else {
    const xcb_keycode_t control = Keycode(0xffe3), v = Keycode('v');  // Control_L, v
    if (!control || !v) return 1;
    Fake(XCB_KEY_PRESS, control);
    Fake(XCB_KEY_PRESS, v);
    Fake(XCB_KEY_RELEASE, v);
    Fake(XCB_KEY_RELEASE, control);
  }
  // A round trip: the server has every fake event before we go.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  return 0;
}
