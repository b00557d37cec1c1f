/*
 * Turns on detectable auto-repeat through XCB's XKB requests and reports whether the server
 * agreed, or returns false when built without that support.
 */
#include "ui/key_repeat.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#if defined(MOTOR485_HAVE_XCB_XKB) && QT_CONFIG(xcb)
#include <cstdlib>
// xkb.h names a struct member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

bool enableDetectableAutoRepeat()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return false;
    xcb_connection_t *c = x11->connection();

    // XKB has to be negotiated before its other requests are used. A failed request gives a null
    // reply, hence the check before reading it.
    xcb_xkb_use_extension_reply_t *use =
        xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr);
    const bool supported = use && use->supported;
    std::free(use);
    if (!supported)
        return false;

    const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    // The flag is passed as both mask and value, so no other per-client flag changes.
    xcb_xkb_per_client_flags_reply_t *reply = xcb_xkb_per_client_flags_reply(
        c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr);
    const bool granted = reply && (reply->value & flag);
    std::free(reply);
    return granted;
}
#else
bool enableDetectableAutoRepeat()
{
    return false;
}
#endif
