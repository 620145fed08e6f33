// A program of the desktop account's: input as a user's hands give it, through XTEST.
//
//   xtest_input click X Y    the pointer to X,Y, the input focus to the window there (there is
//                            no window manager to give it on a click), then button 1
//   xtest_input keys         Ctrl+V
//   xtest_input middle X Y   the pointer to X,Y, then button 2
//
// It exits 0 once the server has the input; 2 on bad arguments, 1 when the display, its XTEST
// extension or the window is not there, or the server refuses the input, saying which.
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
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

// A whole number of the screen's, or nothing.
std::optional<int16_t> Coordinate(const char* text) {
  int16_t value = 0;
  const char* end = text + std::strlen(text);
  const auto [at, error] = std::from_chars(text, end, value);
  if (error != std::errc() || at != end || at == text) return std::nullopt;
  return value;
}

// Whether the server took the request; says why not.
bool Taken(xcb_void_cookie_t cookie, const char* what) {
  std::unique_ptr<xcb_generic_error_t, decltype(&free)> error(xcb_request_check(c, cookie), free);
  if (!error) return true;
  std::fprintf(stderr, "xtest_input: the server refused the %s (X error %d)\n", what,
               error->error_code);
  return false;
}

bool Fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
  const bool taken =
      Taken(xcb_test_fake_input_checked(c, type, detail, XCB_CURRENT_TIME, root, x, y, 0), "input");
  usleep(60 * 1000);
  return taken;
}

bool Click(uint8_t button) {
  return Fake(XCB_BUTTON_PRESS, button) && Fake(XCB_BUTTON_RELEASE, button);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string action = argc > 1 ? argv[1] : "";
  const bool pointed = action == "click" || action == "middle";
  if (pointed ? argc != 4 : (action != "keys" || argc != 2)) {
    std::fprintf(stderr, "usage: xtest_input click|middle X Y, or xtest_input keys\n");
    return 2;
  }
  std::optional<int16_t> x, y;
  if (pointed && (!(x = Coordinate(argv[2])) || !(y = Coordinate(argv[3])))) {
    std::fprintf(stderr, "xtest_input: not a position on the screen: %s %s\n", argv[2], argv[3]);
    return 2;
  }
  c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "xtest_input: cannot open the display\n");
    return 1;
  }
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (!xtest || !xtest->present) {
    std::fprintf(stderr, "xtest_input: the display has no XTEST extension\n");
    return 1;
  }
  root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  bool taken = true;
  if (pointed) taken = Fake(XCB_MOTION_NOTIFY, 0, *x, *y);
  if (taken && action == "click") {
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&free)> under(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr), free);
    if (!under || under->child == XCB_WINDOW_NONE) {
      std::fprintf(stderr, "xtest_input: no window at %d,%d\n", *x, *y);
      return 1;
    }
    taken = Taken(xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, under->child,
                                              XCB_CURRENT_TIME),
                  "input focus") &&
            Click(1);
  } else if (taken && action == "middle") {
    taken = Click(2);
  } else if (taken) {
    const xcb_keycode_t control = Keycode(0xffe3), v = Keycode('v');  // Control_L, v
    if (!control || !v) {
      std::fprintf(stderr, "xtest_input: the keyboard has no Control_L or v\n");
      return 1;
    }
    taken = Fake(XCB_KEY_PRESS, control) && Fake(XCB_KEY_PRESS, v) && Fake(XCB_KEY_RELEASE, v) &&
            Fake(XCB_KEY_RELEASE, control);
  }
  xcb_disconnect(c);
  return taken ? 0 : 1;
}
