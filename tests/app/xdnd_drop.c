// xdnd_drop: drops files onto another program's X11 window with the XDND protocol (version 5),
// acting as the drag source the way a file manager does. Used by the window tests.
//
//   xdnd_drop [--hover-only | --cancel] [--timeout SECONDS] [--verbose]
//             --window WID --x X --y Y PATH...
//
// WID is decimal or 0x hex; the point (X, Y), relative to WID, must lie inside it and not under
// another window. The drop target is the deepest XdndAware window under that point, starting at
// WID, XdndProxy honoured. Offers text/uri-list (file:// URIs, each
// line ending in CR LF) and text/plain (the paths, one a line). PATHs must be absolute.
//
//   default       Enter, Positions moving towards (X, Y) and resting there until the target
//                 accepts twice running, Drop, wait for Finished; prints "dropped ACTION".
//   --hover-only  Enter and Positions, prints "hovering ACTION", stays until stdin closes (or
//                 2 s pass), sends Leave and prints "left ACTION".
//   --cancel      Enter and Positions, then Leave at once; prints "left ACTION".
//
// Every wait for the target ends after --timeout seconds (default 5); --verbose traces the
// messages on stderr. Exit status: 0 the target accepted, 1 it refused, timed out or was not
// found, 2 usage error.

#define _POSIX_C_SOURCE 200809L

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { EXIT_ACCEPTED = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };
enum { OUR_VERSION = 5, OLDEST_VERSION = 3, HOVER_MS = 2000, RESEND_MS = 40 };

static Display *dpy;
static Window root;
static Window source;      // our own unmapped window, owner of XdndSelection
static Window target;      // the XdndAware window under the point
static Window target_dest; // where the messages go: target, or its proxy
static long target_version;
static Time drag_time;
static int last_x_error;
static bool verbose;

static struct {
  Atom aware, proxy, enter, position, status, leave, drop, finished, selection, type_list;
  Atom action_copy, uri_list, text_plain, targets, timestamp_probe;
} atom;

static char *uri_list; // the text/uri-list payload
static char *path_list; // the text/plain payload

static void fail(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  fputs("xdnd_drop: ", stderr);
  vfprintf(stderr, fmt, args);
  fputc('\n', stderr);
  va_end(args);
}

// With --verbose: one line on stderr per protocol step.
static void trace(const char *fmt, ...) {
  if (!verbose) {
    return;
  }
  va_list args;
  va_start(args, fmt);
  fputs("xdnd_drop: ", stderr);
  vfprintf(stderr, fmt, args);
  fputc('\n', stderr);
  va_end(args);
}

static long clamp(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

static int on_x_error(Display *d, XErrorEvent *e) {
  (void)d;
  last_x_error = e->error_code;
  return 0;
}

static void usage(const char *problem) {
  if (problem) {
    fail("%s", problem);
  }
  fputs("usage: xdnd_drop [--hover-only | --cancel] [--timeout SECONDS] [--verbose]\n"
        "                 --window WID --x X --y Y PATH...\n",
        stderr);
}

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static bool parse_long(const char *text, int base, long *out) {
  char *end = NULL;
  errno = 0;
  long value = strtol(text, &end, base);
  if (errno != 0 || end == text || *end != '\0') {
    return false;
  }
  *out = value;
  return true;
}

// --- payloads ---------------------------------------------------------------------------------

struct buffer {
  char *data;
  size_t size, capacity;
};

static void append(struct buffer *b, const char *bytes, size_t n) {
  if (b->size + n + 1 > b->capacity) {
    b->capacity = (b->size + n + 1) * 2;
    b->data = realloc(b->data, b->capacity);
    if (!b->data) {
      fail("out of memory");
      exit(EXIT_FAILED);
    }
  }
  memcpy(b->data + b->size, bytes, n);
  b->size += n;
  b->data[b->size] = '\0';
}

static void append_str(struct buffer *b, const char *s) { append(b, s, strlen(s)); }

// file:// URI of an absolute path: every byte outside the unreserved set and '/' percent-encoded.
static void append_file_uri(struct buffer *b, const char *path) {
  static const char hex[] = "0123456789ABCDEF";
  append_str(b, "file://");
  for (const unsigned char *p = (const unsigned char *)path; *p; ++p) {
    unsigned char c = *p;
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      append(b, (const char *)&c, 1);
    } else {
      char escaped[3] = {'%', hex[c >> 4], hex[c & 15]};
      append(b, escaped, 3);
    }
  }
}

static void build_payloads(char **paths, int count) {
  struct buffer uris = {0}, plain = {0};
  for (int i = 0; i < count; ++i) {
    append_file_uri(&uris, paths[i]);
    append_str(&uris, "\r\n");
    append_str(&plain, paths[i]);
    append_str(&plain, "\n");
  }
  uri_list = uris.data;
  path_list = plain.data;
}

// --- finding the target -----------------------------------------------------------------------

// The first value of a 32-bit property of type `type`, or `fallback` when absent.
static long property_value(Window w, Atom property, Atom type, long fallback) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = NULL;
  long value = fallback;
  if (XGetWindowProperty(dpy, w, property, 0, 1, False, type, &actual_type, &format, &count, &after, &data) ==
          Success &&
      actual_type == type && format == 32 && count >= 1) {
    value = ((long *)data)[0];
  }
  if (data) {
    XFree(data);
  }
  return value;
}

// Where XDND messages for `w` go: its XdndProxy if that is genuine (the proxy names itself), else `w`.
static Window message_destination(Window w) {
  Window proxy = (Window)property_value(w, atom.proxy, XA_WINDOW, None);
  if (proxy != None && (Window)property_value(proxy, atom.proxy, XA_WINDOW, None) == proxy) {
    return proxy;
  }
  return w;
}

// Walks from `top` to the deepest window under the root point (rx, ry) that speaks XDND.
static bool find_target(Window top, int rx, int ry) {
  target = None;
  Window current = top;
  while (current != None) {
    Window dest = message_destination(current);
    long version = property_value(dest, atom.aware, XA_ATOM, -1);
    if (version >= 0) {
      target = current;
      target_dest = dest;
      target_version = version;
    }
    int wx = 0, wy = 0;
    Window child = None;
    if (!XTranslateCoordinates(dpy, root, current, rx, ry, &wx, &wy, &child)) {
      break;
    }
    current = child;
  }
  return target != None;
}

// A real pointer at the root point (rx, ry) is over the topmost window there: the top-level window
// under it that does not contain `w`, or None when `w` is the one under the pointer.
static Window covering_window(Window w, int rx, int ry) {
  Window current = root, top_level = None;
  while (current != None) {
    if (current == w) {
      return None;
    }
    int wx = 0, wy = 0;
    Window child = None;
    if (!XTranslateCoordinates(dpy, root, current, rx, ry, &wx, &wy, &child)) {
      break;
    }
    if (current == root) {
      top_level = child;
    }
    current = child;
  }
  return top_level;
}

// --- X plumbing -------------------------------------------------------------------------------

static const char *atom_name(Atom a) {
  static char name[128];
  if (a == None) {
    return "none";
  }
  char *n = XGetAtomName(dpy, a);
  snprintf(name, sizeof name, "%s", n ? n : "?");
  if (n) {
    XFree(n);
  }
  return name;
}

static void send_message(Atom type, long l1, long l2, long l3, long l4) {
  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.display = dpy;
  ev.xclient.window = target;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)source;
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(dpy, target_dest, False, NoEventMask, &ev);
  XFlush(dpy);
}

static void answer_selection_request(const XSelectionRequestEvent *r) {
  trace("<- data request for %s", atom_name(r->target));
  XEvent reply;
  memset(&reply, 0, sizeof reply);
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = dpy;
  reply.xselection.requestor = r->requestor;
  reply.xselection.selection = r->selection;
  reply.xselection.target = r->target;
  reply.xselection.time = r->time;
  reply.xselection.property = None;

  Atom property = r->property != None ? r->property : r->target; // obsolete requestors leave it None
  if (r->selection == atom.selection && r->owner == source) {
    if (r->target == atom.targets) {
      Atom offered[] = {atom.targets, atom.uri_list, atom.text_plain};
      XChangeProperty(dpy, r->requestor, property, XA_ATOM, 32, PropModeReplace, (unsigned char *)offered, 3);
      reply.xselection.property = property;
    } else if (r->target == atom.uri_list || r->target == atom.text_plain) {
      const char *text = r->target == atom.uri_list ? uri_list : path_list;
      XChangeProperty(dpy, r->requestor, property, r->target, 8, PropModeReplace, (const unsigned char *)text,
                      (int)strlen(text));
      reply.xselection.property = property;
    }
  }
  XSendEvent(dpy, r->requestor, False, NoEventMask, &reply);
  XFlush(dpy);
}

enum pump_result { PUMP_MESSAGE, PUMP_TIMEOUT, PUMP_STDIN_CLOSED, PUMP_LOST_SELECTION };

// Handles events for up to `ms` milliseconds, answering data requests, until the target sends a
// message of type `want` (stored in *out), or, with `watch_stdin`, until stdin closes.
static enum pump_result pump(int ms, Atom want, XClientMessageEvent *out, bool watch_stdin) {
  long long deadline = now_ms() + ms;
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == SelectionRequest) {
        answer_selection_request(&ev.xselectionrequest);
      } else if (ev.type == SelectionClear && ev.xselectionclear.selection == atom.selection) {
        return PUMP_LOST_SELECTION;
      } else if (ev.type == ClientMessage && want != None && ev.xclient.message_type == want &&
                 ((Window)ev.xclient.data.l[0] == target || (Window)ev.xclient.data.l[0] == target_dest)) {
        *out = ev.xclient;
        return PUMP_MESSAGE;
      }
    }
    long long left = deadline - now_ms();
    if (left <= 0) {
      return PUMP_TIMEOUT;
    }
    struct pollfd fds[2] = {{.fd = ConnectionNumber(dpy), .events = POLLIN},
                            {.fd = STDIN_FILENO, .events = POLLIN}};
    int n = poll(fds, watch_stdin ? 2 : 1, (int)(left > INT_MAX ? INT_MAX : left));
    if (n < 0 && errno != EINTR) {
      fail("poll: %s", strerror(errno));
      exit(EXIT_FAILED);
    }
    if (watch_stdin && n > 0 && fds[1].revents) {
      char sink[256];
      if ((fds[1].revents & POLLNVAL) || read(STDIN_FILENO, sink, sizeof sink) <= 0) {
        return PUMP_STDIN_CLOSED;
      }
    }
  }
}

// A server timestamp, taken from the PropertyNotify of a property we touch.
static Time server_time(void) {
  unsigned char zero = 0;
  XChangeProperty(dpy, source, atom.timestamp_probe, XA_INTEGER, 8, PropModeReplace, &zero, 1);
  XEvent ev;
  XWindowEvent(dpy, source, PropertyChangeMask, &ev);
  return ev.xproperty.time;
}

// Sends Leave and reports why the drag stopped.
static int give_up(const char *fmt, ...) {
  trace("-> XdndLeave");
  send_message(atom.leave, 0, 0, 0, 0);
  XSync(dpy, False);
  va_list args;
  va_start(args, fmt);
  fputs("xdnd_drop: ", stderr);
  vfprintf(stderr, fmt, args);
  if (last_x_error == BadWindow) {
    fputs(" (the target window is gone)", stderr);
  }
  fputc('\n', stderr);
  va_end(args);
  return EXIT_FAILED;
}

// Sends a Position for the point (px, py) of `window` and waits for the target's Status.
// Returns 0, or the exit status after giving up.
static int move_to(Window window, long px, long py, int timeout_ms, XClientMessageEvent *status) {
  int rx = 0, ry = 0;
  Window child = None;
  XTranslateCoordinates(dpy, window, root, (int)px, (int)py, &rx, &ry, &child);
  trace("-> XdndPosition (%d, %d)", rx, ry);
  send_message(atom.position, 0, ((long)(rx & 0xffff) << 16) | (ry & 0xffff), (long)drag_time,
               (long)atom.action_copy);
  switch (pump(timeout_ms, atom.status, status, false)) {
  case PUMP_MESSAGE:
    trace("<- XdndStatus %s %s", (status->data.l[1] & 1) ? "accept" : "refuse",
          atom_name((Atom)status->data.l[4]));
    return 0;
  case PUMP_TIMEOUT:
    return give_up("no XdndStatus from window 0x%lx within %g s", (unsigned long)target, timeout_ms / 1000.0);
  default:
    return give_up("another program took XdndSelection");
  }
}

// --- main -------------------------------------------------------------------------------------

int main(int argc, char **argv) {
  enum { DROP, HOVER, CANCEL } mode = DROP;
  long window = 0, x = 0, y = 0;
  bool have_window = false, have_x = false, have_y = false;
  double timeout_s = 5.0;
  int first_path = argc;

  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    bool takes_value = !strcmp(arg, "--window") || !strcmp(arg, "--x") || !strcmp(arg, "--y") ||
                       !strcmp(arg, "--timeout");
    if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
      usage(NULL);
      return EXIT_ACCEPTED;
    } else if (!strcmp(arg, "--verbose")) {
      verbose = true;
    } else if (!strcmp(arg, "--hover-only") || !strcmp(arg, "--cancel")) {
      if (mode != DROP) {
        usage("--hover-only and --cancel exclude each other");
        return EXIT_USAGE;
      }
      mode = !strcmp(arg, "--cancel") ? CANCEL : HOVER;
    } else if (takes_value) {
      if (i + 1 >= argc) {
        fprintf(stderr, "xdnd_drop: %s needs a value\n", arg);
        usage(NULL);
        return EXIT_USAGE;
      }
      const char *value = argv[++i];
      bool ok;
      if (!strcmp(arg, "--window")) {
        ok = have_window = parse_long(value, 0, &window) && window > 0;
      } else if (!strcmp(arg, "--x")) {
        ok = have_x = parse_long(value, 10, &x) && x >= -32768 && x <= 32767;
      } else if (!strcmp(arg, "--y")) {
        ok = have_y = parse_long(value, 10, &y) && y >= -32768 && y <= 32767;
      } else {
        char *end = NULL;
        timeout_s = strtod(value, &end);
        ok = end != value && *end == '\0' && timeout_s > 0 && timeout_s < 3600;
      }
      if (!ok) {
        fprintf(stderr, "xdnd_drop: bad value for %s: %s\n", arg, value);
        usage(NULL);
        return EXIT_USAGE;
      }
    } else if (!strcmp(arg, "--")) {
      first_path = i + 1;
      break;
    } else if (!strncmp(arg, "--", 2)) {
      fprintf(stderr, "xdnd_drop: unknown option %s\n", arg);
      usage(NULL);
      return EXIT_USAGE;
    } else {
      first_path = i;
      break;
    }
  }
  if (!have_window || !have_x || !have_y) {
    usage("--window, --x and --y are required");
    return EXIT_USAGE;
  }
  if (first_path >= argc) {
    usage("no paths to drop");
    return EXIT_USAGE;
  }
  for (int i = first_path; i < argc; ++i) {
    if (argv[i][0] != '/') {
      fprintf(stderr, "xdnd_drop: not an absolute path: %s\n", argv[i]);
      return EXIT_USAGE;
    }
  }
  build_payloads(argv + first_path, argc - first_path);
  const Window window_id = (Window)window;
  const int timeout_ms = (int)(timeout_s * 1000);

  dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fail("cannot open display %s", getenv("DISPLAY") ? getenv("DISPLAY") : "(DISPLAY not set)");
    return EXIT_FAILED;
  }
  XSetErrorHandler(on_x_error);
  root = DefaultRootWindow(dpy);

  atom.aware = XInternAtom(dpy, "XdndAware", False);
  atom.proxy = XInternAtom(dpy, "XdndProxy", False);
  atom.enter = XInternAtom(dpy, "XdndEnter", False);
  atom.position = XInternAtom(dpy, "XdndPosition", False);
  atom.status = XInternAtom(dpy, "XdndStatus", False);
  atom.leave = XInternAtom(dpy, "XdndLeave", False);
  atom.drop = XInternAtom(dpy, "XdndDrop", False);
  atom.finished = XInternAtom(dpy, "XdndFinished", False);
  atom.selection = XInternAtom(dpy, "XdndSelection", False);
  atom.type_list = XInternAtom(dpy, "XdndTypeList", False);
  atom.action_copy = XInternAtom(dpy, "XdndActionCopy", False);
  atom.uri_list = XInternAtom(dpy, "text/uri-list", False);
  atom.text_plain = XInternAtom(dpy, "text/plain", False);
  atom.targets = XInternAtom(dpy, "TARGETS", False);
  atom.timestamp_probe = XInternAtom(dpy, "_XDND_DROP_TIME", False);

  XWindowAttributes attributes;
  last_x_error = 0;
  if (!XGetWindowAttributes(dpy, window_id, &attributes) || last_x_error) {
    fail("no window 0x%lx", (unsigned long)window);
    return EXIT_FAILED;
  }
  if (attributes.map_state != IsViewable) {
    fail("window 0x%lx is not visible", (unsigned long)window);
    return EXIT_FAILED;
  }

  if (x < 0 || y < 0 || x >= attributes.width || y >= attributes.height) {
    fail("(%ld, %ld) lies outside window 0x%lx (%d x %d)", x, y, (unsigned long)window, attributes.width,
         attributes.height);
    return EXIT_FAILED;
  }
  int end_x = 0, end_y = 0;
  Window child = None;
  XTranslateCoordinates(dpy, window_id, root, (int)x, (int)y, &end_x, &end_y, &child);
  Window cover = covering_window(window_id, end_x, end_y);
  if (cover != None) {
    fail("window 0x%lx is covered at (%ld, %ld) by window 0x%lx", (unsigned long)window, x, y,
         (unsigned long)cover);
    return EXIT_FAILED;
  }
  if (!find_target(window_id, end_x, end_y)) {
    fail("no XdndAware window at (%ld, %ld) of window 0x%lx", x, y, (unsigned long)window);
    return EXIT_FAILED;
  }
  if (target_version < OLDEST_VERSION) {
    fail("window 0x%lx speaks XDND version %ld, at least %d is needed", (unsigned long)target, target_version,
         OLDEST_VERSION);
    return EXIT_FAILED;
  }
  const long version = target_version < OUR_VERSION ? target_version : OUR_VERSION;

  source = XCreateSimpleWindow(dpy, root, -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(dpy, source, PropertyChangeMask);
  Atom types[] = {atom.uri_list, atom.text_plain};
  XChangeProperty(dpy, source, atom.type_list, XA_ATOM, 32, PropModeReplace, (unsigned char *)types, 2);
  drag_time = server_time();
  XSetSelectionOwner(dpy, atom.selection, source, drag_time);
  if (XGetSelectionOwner(dpy, atom.selection) != source) {
    fail("could not own XdndSelection");
    return EXIT_FAILED;
  }

  trace("target 0x%lx%s, version %ld", (unsigned long)target, target_dest != target ? " (through its proxy)" : "",
        version);
  trace("-> XdndEnter");
  send_message(atom.enter, version << 24, (long)types[0], (long)types[1], None);

  // One Position per Status: a few steps towards the point, like a hand moving the pointer, then
  // resting there until the target accepts twice running. A web view answers from its renderer a
  // moment late, so its first replies refuse.
  static const int approach[][2] = {{-9, -6}, {-6, -4}, {-3, -2}, {-1, -1}};
  XClientMessageEvent status = {0};
  for (size_t i = 0; i < sizeof approach / sizeof approach[0]; ++i) {
    int failed = move_to(window_id, clamp(x + approach[i][0], 0, attributes.width - 1),
                         clamp(y + approach[i][1], 0, attributes.height - 1), timeout_ms, &status);
    if (failed) {
      return failed;
    }
  }
  const long long settle_deadline = now_ms() + timeout_ms;
  for (int accepts = 0;;) {
    int failed = move_to(window_id, x, y, timeout_ms, &status);
    if (failed) {
      return failed;
    }
    accepts = (status.data.l[1] & 1) ? accepts + 1 : 0;
    if (accepts >= 2 || now_ms() >= settle_deadline) {
      break;
    }
    XClientMessageEvent ignored;
    if (pump(RESEND_MS, None, &ignored, false) == PUMP_LOST_SELECTION) {
      return give_up("another program took XdndSelection");
    }
  }
  const bool accepted = status.data.l[1] & 1;
  char action[128];
  snprintf(action, sizeof action, "%s", accepted ? atom_name((Atom)status.data.l[4]) : "none");
  if (mode != DROP) {
    if (mode == HOVER) {
      printf("hovering %s\n", action);
      fflush(stdout);
      XClientMessageEvent ignored;
      if (pump(HOVER_MS, None, &ignored, true) == PUMP_LOST_SELECTION) {
        return give_up("another program took XdndSelection");
      }
    }
    trace("-> XdndLeave");
    send_message(atom.leave, 0, 0, 0, 0);
    XSync(dpy, False);
    printf("left %s\n", action);
    if (!accepted) {
      fail("window 0x%lx refused the drag", (unsigned long)target);
      return EXIT_FAILED;
    }
    return EXIT_ACCEPTED;
  }

  if (!accepted) {
    return give_up("window 0x%lx refused the drop", (unsigned long)target);
  }
  trace("-> XdndDrop");
  send_message(atom.drop, 0, (long)drag_time, 0, 0);
  XClientMessageEvent finished;
  switch (pump(timeout_ms, atom.finished, &finished, false)) {
  case PUMP_MESSAGE:
    break;
  case PUMP_TIMEOUT:
    return give_up("no XdndFinished from window 0x%lx within %g s", (unsigned long)target, timeout_s);
  default:
    return give_up("another program took XdndSelection");
  }
  trace("<- XdndFinished %s %s", (finished.data.l[1] & 1) ? "accept" : "refuse",
        atom_name((Atom)finished.data.l[2]));
  // Before version 5 Finished carries no verdict: a drop that got this far counts as accepted.
  if (version >= 5 && !(finished.data.l[1] & 1)) {
    fail("window 0x%lx did not accept the drop", (unsigned long)target);
    return EXIT_FAILED;
  }
  printf("dropped %s\n", version >= 5 ? atom_name((Atom)finished.data.l[2]) : action);
  return EXIT_ACCEPTED;
}
