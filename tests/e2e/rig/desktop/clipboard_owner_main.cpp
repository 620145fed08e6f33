// A program of the desktop account's: owns an X selection offering a file or a text, as a file
// manager or an editor offers them (ICCCM: TARGETS, TIMESTAMP and each conversion answered into
// the requestor's property). The paste itself comes from xtest_input.
//
//   clipboard_owner CLIPBOARD|PRIMARY files PATH|text TEXT
//
// "files" offers PATH as text/uri-list and x-special/gnome-copied-files; "text" offers TEXT as
// UTF8_STRING, text/plain;charset=utf-8 and text/plain. It writes "owned", "request TARGET" for
// each conversion asked and "lost" if another client takes the selection; it runs until it is
// killed.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

xcb_connection_t* c = nullptr;

xcb_atom_t Atom(const char* name) {
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr), free);
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::string AtomName(xcb_atom_t atom) {
  std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&free)> r(
      xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr), free);
  if (!r) return "?";
  return std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A server time for the selection, as ICCCM asks: the stamp of a property change of our own.
xcb_timestamp_t ServerTime(xcb_window_t w) {
  const xcb_atom_t stamp = Atom("TBQ_STAMP");
  xcb_change_property(c, XCB_PROP_MODE_APPEND, w, stamp, XCB_ATOM_STRING, 8, 0, "");
  xcb_flush(c);
  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    const bool found = (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
    const xcb_timestamp_t time = reinterpret_cast<xcb_property_notify_event_t*>(e)->time;
    free(e);
    if (found) return time;
  }
  return XCB_CURRENT_TIME;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string selectionName = argv[1], offer = argv[2], value = argv[3];
  c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, 0, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);

  std::map<xcb_atom_t, std::pair<xcb_atom_t, std::string>> offered;  // target: type, bytes
  if (offer == "files") {
    const std::string uri = "file://" + value;
    offered[Atom("text/uri-list")] = {Atom("text/uri-list"), uri + "\r\n"};
    offered[Atom("x-special/gnome-copied-files")] = {Atom("x-special/gnome-copied-files"),
                                                     "copy\n" + uri};
  } else if (offer == "text") {
    const xcb_atom_t utf8 = Atom("UTF8_STRING");
    offered[utf8] = {utf8, value};
    for (const char* name : {"text/plain;charset=utf-8", "text/plain"}) {
      offered[Atom(name)] = {Atom(name), value};
    }
  } else {
    return 2;
  }
  const xcb_atom_t selection = Atom(selectionName == "PRIMARY" ? "PRIMARY" : "CLIPBOARD");
  const xcb_atom_t targets = Atom("TARGETS"), timestamp = Atom("TIMESTAMP");

  const xcb_timestamp_t owned = ServerTime(w);
  xcb_set_selection_owner(c, w, selection, owned);
  std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&free)> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr), free);
  if (!owner || owner->owner != w) return 1;
  Say("owned");

  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    const uint8_t type = e->response_type & 0x7f;
    if (type == XCB_SELECTION_CLEAR) Say("lost");
    if (type != XCB_SELECTION_REQUEST) {
      free(e);
      continue;
    }
    const auto* req = reinterpret_cast<xcb_selection_request_event_t*>(e);
    Say("request " + AtomName(req->target));
    // An obsolete requestor names no property: the target is the property then.
    xcb_atom_t property = req->property == XCB_ATOM_NONE ? req->target : req->property;
    if (req->target == targets) {
      std::vector<xcb_atom_t> list = {targets, timestamp};
      for (const auto& [target, data] : offered) list.push_back(target);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32,
                          list.size(), list.data());
    } else if (req->target == timestamp) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property,
                          XCB_ATOM_INTEGER, 32, 1, &owned);
    } else if (auto it = offered.find(req->target); it != offered.end()) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, it->second.first,
                          8, it->second.second.size(), it->second.second.data());
    } else {
      property = XCB_ATOM_NONE;  // refused
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = req->time;
    notify.requestor = req->requestor;
    notify.selection = req->selection;
    notify.target = req->target;
    notify.property = property;
    xcb_send_event(c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&notify));
    xcb_flush(c);
    free(e);
  }
  return 0;
}
