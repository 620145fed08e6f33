// A drag source of the desktop account's, as any X client may forge one: it drags a file:// URI
// over the window at a point of the screen, by the XDND protocol (version 5) alone, and tells on
// standard output what the window answers. It ignores XdndAware (it only reports it) and drops
// whatever the window answers, as a forged sender would.
//
//   xdnd_source X Y URI drop         XdndEnter (text/uri-list), XdndPosition, then XdndDrop; answers
//                                    requests for XdndSelection with URI; waits for XdndFinished
//   xdnd_source X Y URI vanish       XdndEnter (types in XdndTypeList), XdndPosition; exits at once
//   xdnd_source X Y URI drop-vanish  the same and XdndDrop; exits at once, before any answer
//   xdnd_source X Y URI burst N      N rounds of XdndEnter, three XdndPosition and XdndLeave, with
//                                    strays among them (a drop, positions from a window that
//                                    does not exist), sent without waiting; then one XdndPosition
//                                    more and, once the window has answered them all, XdndLeave
//
// Lines: "target 0xW aware=V" (V the window's XdndAware version, or "none"), "status accept=A
// action=NAME" (in a burst only "statuses N last accept=A"), "selection-request target=NAME", "finished accept=A action=NAME", "no-status",
// "no-finished", and "done" at the end. Exit code 0, or 2 on bad arguments, 1 without a display
// or a window at the point.
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

xcb_connection_t* c;
xcb_window_t root, self, target;
std::string uri;
bool quiet = false;  // no line for each XdndStatus
int statuses = 0;
uint32_t lastAccept = 0;

xcb_atom_t Atom(const char* name) {
  auto* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  free(reply);
  return atom;
}

std::string AtomName(xcb_atom_t atom) {
  if (atom == XCB_ATOM_NONE) return "None";
  auto* reply = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
  if (!reply) return "?";
  std::string name(xcb_get_atom_name_name(reply), xcb_get_atom_name_name_length(reply));
  free(reply);
  return name;
}

struct Atoms {
  xcb_atom_t aware, enter, position, status, leave, drop, finished, selection, typeList, copy,
      uriList, textPlain, utf8, mozUrl, targets, stamp;
} a;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Send(xcb_window_t to, xcb_atom_t type, uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3,
          uint32_t d4) {
  xcb_client_message_event_t e{};
  e.response_type = XCB_CLIENT_MESSAGE;
  e.format = 32;
  e.window = to;
  e.type = type;
  e.data.data32[0] = d0;
  e.data.data32[1] = d1;
  e.data.data32[2] = d2;
  e.data.data32[3] = d3;
  e.data.data32[4] = d4;
  xcb_send_event(c, 0, to, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
}

// A server time for the drag: the time of a change to a property of our own window.
xcb_timestamp_t ServerTime() {
  xcb_change_property(c, XCB_PROP_MODE_APPEND, self, a.stamp, XCB_ATOM_STRING, 8, 0, "");
  xcb_flush(c);
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    const bool mine = (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                      reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == a.stamp;
    const xcb_timestamp_t time = reinterpret_cast<xcb_property_notify_event_t*>(e)->time;
    free(e);
    if (mine) return time;
  }
  return XCB_CURRENT_TIME;
}

// Gives the requestor the drag's data in the form it asks for, or refuses it.
void AnswerSelection(const xcb_selection_request_event_t* r) {
  Say("selection-request target=" + AtomName(r->target));
  const xcb_atom_t property = r->property ? r->property : r->target;
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = r->time;
  n.requestor = r->requestor;
  n.selection = r->selection;
  n.target = r->target;
  n.property = property;
  if (r->target == a.targets) {
    const xcb_atom_t offered[] = {a.targets, a.uriList, a.textPlain, a.utf8};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, XCB_ATOM_ATOM, 32, 4,
                        offered);
  } else if (r->target == a.uriList || r->target == a.mozUrl) {
    const std::string list = uri + "\r\n";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, r->target, 8,
                        list.size(), list.data());
  } else if (r->target == a.textPlain || r->target == a.utf8) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, r->target, 8,
                        uri.size(), uri.data());
  } else {
    n.property = XCB_ATOM_NONE;
  }
  xcb_send_event(c, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  xcb_flush(c);
}

// Handles events until `type` comes from the target (true) or the time is up; answers every
// selection request meanwhile.
bool WaitFor(xcb_atom_t type, std::chrono::milliseconds limit) {
  xcb_flush(c);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    xcb_generic_event_t* e = xcb_poll_for_event(c);
    if (!e) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms || xcb_connection_has_error(c)) return false;
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    bool found = false;
    switch (e->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        AnswerSelection(reinterpret_cast<xcb_selection_request_event_t*>(e));
        break;
      case XCB_CLIENT_MESSAGE: {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        const uint32_t* d = m->data.data32;
        if (m->type == a.status) {
          ++statuses;
          lastAccept = d[1] & 1;
          if (!quiet) {
            Say("status accept=" + std::to_string(d[1] & 1) + " action=" + AtomName(d[4]));
          }
        } else if (m->type == a.finished) {
          Say("finished accept=" + std::to_string(d[1] & 1) + " action=" + AtomName(d[2]));
        }
        found = m->type == type;
        break;
      }
      default:
        break;
    }
    free(e);
    if (found) return true;
  }
}

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// The XdndAware version on `w`, or "none".
std::string AwareVersion(xcb_window_t w) {
  auto* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, a.aware, XCB_ATOM_ATOM, 0, 1), nullptr);
  std::string out = "none";
  if (reply && reply->type != XCB_ATOM_NONE && xcb_get_property_value_length(reply) >= 4) {
    out = std::to_string(*static_cast<uint32_t*>(xcb_get_property_value(reply)));
  }
  free(reply);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  uri = argv[3];
  const std::string mode = argv[4];
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 0;
  if (mode != "drop" && mode != "vanish" && mode != "drop-vanish" &&
      !(mode == "burst" && rounds > 0)) {
    return 2;
  }
  int screenNumber = 0;
  c = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
  root = it.data->root;
  a = {Atom("XdndAware"),     Atom("XdndEnter"),     Atom("XdndPosition"),
       Atom("XdndStatus"),    Atom("XdndLeave"),     Atom("XdndDrop"),
       Atom("XdndFinished"),  Atom("XdndSelection"), Atom("XdndTypeList"),
       Atom("XdndActionCopy"), Atom("text/uri-list"), Atom("text/plain"),
       Atom("UTF8_STRING"),   Atom("text/x-moz-url"), Atom("TARGETS"),
       Atom("TBQ_XDND_SOURCE_TIME")};

  // The top-level window at the point: the one a drag over it would reach.
  auto* under = xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, root, root, x, y), nullptr);
  target = under ? under->child : xcb_window_t{XCB_WINDOW_NONE};
  free(under);
  if (target == XCB_WINDOW_NONE) return 1;
  Say("target " + Hex(target) + " aware=" + AwareVersion(target));

  self = xcb_generate_id(c);
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, self, root, -10, -10, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, it.data->root_visual, XCB_CW_EVENT_MASK,
                    &events);
  const xcb_atom_t types[] = {a.uriList, a.textPlain, a.utf8, a.mozUrl};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, self, a.typeList, XCB_ATOM_ATOM, 32, 4, types);
  const xcb_timestamp_t time = ServerTime();
  xcb_set_selection_owner(c, self, a.selection, time);

  constexpr uint32_t kVersion5 = 5u << 24;
  const uint32_t where = (static_cast<uint32_t>(x) << 16) | static_cast<uint32_t>(y);
  const auto enter = [&](bool typeList) {
    if (typeList) {
      Send(target, a.enter, self, kVersion5 | 1, types[0], types[1], types[2]);
    } else {
      Send(target, a.enter, self, kVersion5, a.uriList, 0, 0);
    }
  };
  const auto position = [&](uint32_t from, uint32_t at) {
    Send(target, a.position, from, 0, at, time, a.copy);
  };

  if (mode == "drop") {
    enter(false);
    position(self, where);
    if (!WaitFor(a.status, 10s)) Say("no-status");
    Send(target, a.drop, self, 0, time, 0, 0);
    if (!WaitFor(a.finished, 10s)) Say("no-finished");
  } else if (mode == "vanish" || mode == "drop-vanish") {
    enter(true);
    position(self, where);
    if (mode == "drop-vanish") Send(target, a.drop, self, 0, time, 0, 0);
    xcb_flush(c);
  } else {
    const uint32_t nowhere = self + 0x100000;  // no window has this id
    for (int i = 0; i < rounds; ++i) {
      enter(i % 2 == 0);
      for (int step = 0; step < 3; ++step) {
        position(self, ((x + step) << 16) | static_cast<uint32_t>(y + i % 7));
      }
      if (i % 10 == 3) position(nowhere, where);
      if (i % 10 == 7) Send(target, a.drop, nowhere, 0, time, 0, 0);
      Send(target, a.leave, self, 0, 0, 0, 0);
      if (i % 50 == 0) xcb_flush(c);
    }
    enter(false);
    position(self, where);
    // The answers to the burst's positions come first; the last comes once the window is quiet.
    quiet = true;
    if (!WaitFor(a.status, 10s)) Say("no-status");
    while (WaitFor(a.status, 2s)) {
    }
    Say("statuses " + std::to_string(statuses) + " last accept=" + std::to_string(lastAccept));
    Send(target, a.leave, self, 0, 0, 0, 0);
  }
  xcb_flush(c);
  Say("done");
  xcb_disconnect(c);
  return 0;
}
