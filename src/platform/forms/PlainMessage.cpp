/*
 * Shows a modal message over a connection of its own to the X server. The text is wrapped first,
 * because the window's size and the button's place follow from the number and length of the lines
 * and from the font's metrics. The window gets its properties before it is mapped, then a loop
 * redraws it on exposure and waits for a key, a click or a close request. Ending the connection
 * releases what was made on the server.
 */
#include "forms/PlainMessage.h"
#include "base/Xcb.h"

#include <QList>
#include <algorithm>
#include <cstring>

namespace {

constexpr int Columns = 64; // where lines break
constexpr int Margin = 16;
constexpr int ButtonWidth = 80;

// Keys that close the window, as keysyms.
constexpr uint32_t Return = 0xff0d, KeypadEnter = 0xff8d, Escape = 0xff1b, Space = 0x20;

// The text in lines of at most Columns characters, broken between words.
QList<QByteArray> wrap(const QString &text)
{
    // A word joins the line while the sum with its space is at most 64: 60 characters and a word
    // of 3 make 64 and fit, a word of 4 starts a new line. A word longer than that stays whole on
    // its own line.
    QList<QByteArray> lines;
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        QByteArray line;
        for (const QString &word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QByteArray latin = word.toLatin1();
            if (!line.isEmpty() && line.size() + 1 + latin.size() > Columns) {
                lines << line;
                line.clear();
            }
            if (!line.isEmpty())
                line += ' ';
            line += latin;
        }
        // Added even when empty, so a blank line in the text keeps its height and an empty text
        // still gives one line.
        lines << line;
    }
    return lines;
}

void setProperty(xcb_connection_t *c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, int format,
                 const void *data, size_t count)
{
    // The count is in units of the format, not in bytes: 18 for the size hints, which are 32-bit
    // values.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, uint8_t(format), uint32_t(count), data);
}

// The first keysym of a key, from the server's keyboard mapping.
uint32_t keysymOf(xcb_connection_t *c, xcb_keycode_t key)
{
    xcb::Reply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, key, 1), nullptr));
    // Zero equals none of the closing keys, so a key that cannot be looked up is ignored.
    if (!map || map->keysyms_per_keycode == 0 || xcb_get_keyboard_mapping_keysyms_length(map.get()) < 1)
        return 0;
    return xcb_get_keyboard_mapping_keysyms(map.get())[0];
}

} // namespace

bool ShowPlainMessage(const QString &title, const QString &text)
{
    int screenNumber = 0;
    // xcb_connect does not return null on failure; the error is asked for separately, and even a
    // failed connection has to be given to xcb_disconnect.
    xcb_connection_t *c = xcb_connect(nullptr, &screenNumber);
    const xcb_screen_t *screen = xcb_connection_has_error(c) ? nullptr : xcb::ScreenOf(c, screenNumber);
    const xcb_font_t font = screen ? xcb_generate_id(c) : 0;
    xcb::Reply<xcb_query_font_reply_t> metrics;
    if (screen) {
        // "fixed" is built into every X server, in Latin-1.
        xcb::Reply<xcb_generic_error_t> error(xcb_request_check(c, xcb_open_font_checked(c, font, 5, "fixed")));
        // The checked request waits for the server's verdict, so a missing font shows up here and
        // not as an error in the event loop.
        if (!error)
            metrics.reset(xcb_query_font_reply(c, xcb_query_font(c, font), nullptr));
    }
    // No connection, no screen and no font all end here, since each leaves the metrics null.
    if (!metrics || metrics->max_bounds.character_width <= 0) {
        xcb_disconnect(c);
        return false;
    }
    const int charWidth = metrics->max_bounds.character_width;
    const int ascent = metrics->font_ascent, lineHeight = metrics->font_ascent + metrics->font_descent + 2;
    const QList<QByteArray> lines = wrap(text);
    qsizetype columns = 0;
    for (const QByteArray &line : lines)
        columns = std::max(columns, line.size());
    const int width = std::max(int(columns) * charWidth, ButtonWidth) + 2 * Margin;
    const int buttonHeight = lineHeight + 10;
    // With 3 lines of 15 pixels the button is 25 high and the window 16 + 45 + 16 + 25 + 16 = 118;
    // the button then starts at 77, one margin below the text, which ends at 61.
    const int height = Margin + int(lines.size()) * lineHeight + Margin + buttonHeight + Margin;
    const int buttonX = (width - ButtonWidth) / 2, buttonY = height - Margin - buttonHeight;
    // A window larger than the screen starts at 0, so that its top-left corner stays visible.
    const int x = std::max(0, (screen->width_in_pixels - width) / 2);
    const int y = std::max(0, (screen->height_in_pixels - height) / 2);

    const xcb_window_t w = xcb_generate_id(c);
    // The values must stand in the order of the mask's bits, lowest first: background, border,
    // events. The same holds for the graphics context below.
    const uint32_t values[] = {screen->white_pixel, screen->black_pixel,
                               XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS
                                   | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, int16_t(x), int16_t(y), uint16_t(width),
                      uint16_t(height), 1, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK, values);
    const QByteArray latinTitle = title.toLatin1(), utf8Title = title.toUtf8();
    setProperty(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, latinTitle.constData(), size_t(latinTitle.size()));
    setProperty(c, w, xcb::Intern(c, "_NET_WM_NAME"), xcb::Intern(c, "UTF8_STRING"), 8, utf8Title.constData(),
                size_t(utf8Title.size()));
    // WM_CLASS holds two strings, each with its terminating null; sizeof counts the last one too.
    static const char windowClass[] = "kachelfang\0Kachelfang";
    setProperty(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, windowClass, sizeof windowClass);
    // Announcing WM_DELETE_WINDOW makes the window manager send a message on close instead of
    // cutting the connection.
    const xcb_atom_t protocols = xcb::Intern(c, "WM_PROTOCOLS"), deleteWindow = xcb::Intern(c, "WM_DELETE_WINDOW");
    setProperty(c, w, protocols, XCB_ATOM_ATOM, 32, &deleteWindow, 1);
    const xcb_atom_t dialog = xcb::Intern(c, "_NET_WM_WINDOW_TYPE_DIALOG");
    setProperty(c, w, xcb::Intern(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, &dialog, 1);
    // Where it was put, and of this size only (PPosition, PMinSize, PMaxSize).
    uint32_t sizeHints[18] = {4 | 16 | 32, uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height),
                              uint32_t(width), uint32_t(height), uint32_t(width), uint32_t(height)};
    setProperty(c, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, sizeHints, 18);
    const uint32_t wmHints[9] = {1, 1}; // it takes keyboard input
    setProperty(c, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, wmHints, 9);

    const xcb_gcontext_t gc = xcb_generate_id(c);
    const uint32_t gcValues[] = {screen->black_pixel, screen->white_pixel, font};
    xcb_create_gc(c, gc, w, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, gcValues);
    xcb_map_window(c, w);
    xcb_flush(c);

    auto draw = [&] {
        // X places text by its baseline, hence the ascent added to the top of each line.
        for (int i = 0; i < lines.size(); ++i)
            xcb_image_text_8(c, uint8_t(lines[i].size()), w, gc, int16_t(Margin), int16_t(Margin + i * lineHeight + ascent),
                             lines[i].constData());
        const xcb_rectangle_t button{int16_t(buttonX), int16_t(buttonY), uint16_t(ButtonWidth), uint16_t(buttonHeight)};
        xcb_poly_rectangle(c, w, gc, 1, &button);
        xcb_image_text_8(c, 2, w, gc, int16_t(buttonX + (ButtonWidth - 2 * charWidth) / 2),
                         int16_t(buttonY + (buttonHeight - lineHeight) / 2 + 1 + ascent), "OK");
        xcb_flush(c);
    };
    auto onButton = [&](int px, int py) {
        // Both far edges count, because the outline drawn by xcb_poly_rectangle covers them as
        // well.
        return px >= buttonX && px <= buttonX + ButtonWidth && py >= buttonY && py <= buttonY + buttonHeight;
    };
    bool closed = false, pressedOnButton = false;
    while (!closed) {
        xcb::Reply<xcb_generic_event_t> event(xcb_wait_for_event(c));
        if (!event)
            break; // the X server has gone
        // The top bit marks events sent by another client, as the window manager's close request
        // is; without the mask they would match no case.
        switch (event->response_type & 0x7f) {
        case XCB_EXPOSE:
            // The count tells how many exposures still follow; drawing at the last one repaints
            // everything once.
            if (reinterpret_cast<xcb_expose_event_t *>(event.get())->count == 0)
                draw();
            break;
        case XCB_KEY_PRESS: {
            const uint32_t key = keysymOf(c, reinterpret_cast<xcb_key_press_event_t *>(event.get())->detail);
            closed = key == Return || key == KeypadEnter || key == Escape || key == Space;
            break;
        }
        case XCB_BUTTON_PRESS: {
            const auto *press = reinterpret_cast<xcb_button_press_event_t *>(event.get());
            // A click needs the left button pressed and released on the button; a press elsewhere
            // clears the flag, and sliding off before the release cancels.
            pressedOnButton = press->detail == 1 && onButton(press->event_x, press->event_y);
            break;
        }
        case XCB_BUTTON_RELEASE: {
            const auto *release = reinterpret_cast<xcb_button_release_event_t *>(event.get());
            closed = pressedOnButton && release->detail == 1 && onButton(release->event_x, release->event_y);
            break;
        }
        case XCB_CLIENT_MESSAGE: {
            const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event.get());
            // Other protocols share this message type; the first data item tells which one is
            // meant.
            closed = message->type == protocols && message->data.data32[0] == deleteWindow;
            break;
        }
        default:
            break;
        }
    }
    xcb_disconnect(c); // takes the window, its font and its graphics context along
    return true;
}

