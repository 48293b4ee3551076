#include "lock_keys.h"

#ifdef TAVREL_HAVE_X11
// Qt first: X11's macros (Bool, Status, None) break Qt headers after them.
#include <QGuiApplication>

#include <X11/XKBlib.h>
#endif

std::optional<LockKeyState> ReadLockKeys() {
#ifdef TAVREL_HAVE_X11
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    Display* display = x11 != nullptr ? x11->display() : nullptr;
    if (display == nullptr) return std::nullopt;
    unsigned int indicators = 0;
    if (XkbGetIndicatorState(display, XkbUseCoreKbd, &indicators) != Success) return std::nullopt;
    // Indicators by name: their bit positions depend on the keyboard map.
    auto lit = [&](const char* name) {
        const Atom atom = XInternAtom(display, name, True);
        if (atom == None) return false;
        Bool on = False;
        if (!XkbGetNamedIndicator(display, atom, nullptr, &on, nullptr, nullptr)) return false;
        return on == True;
    };
    LockKeyState state;
    state.caps = lit("Caps Lock");
    state.num = lit("Num Lock");
    state.scroll = lit("Scroll Lock");
    return state;
#else
    return std::nullopt;
#endif
}
