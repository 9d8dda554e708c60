/* The floor under a capture through the desktop portal: the least a program
 * must do to have the screen's picture in memory that way. It asks the
 * portal for a screenshot over a bare D-Bus connection (libdbus), waits for
 * the answer, decodes the file the portal names (libpng) and removes it.
 * One request for every line on standard input; for each it writes
 * "ok WIDTHxHEIGHT" or "fail WHY" to standard output. */
#include <dbus/dbus.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Value of one hex digit, or -1. The terminating zero gives -1 too, which keeps local_path from
   looking past the end of the string. */
static int hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* The local path of a file:// URI, percent-decoded in place; NULL otherwise. */
static char *local_path(char *uri)
{
    if (strncmp(uri, "file://", 7) != 0)
        return NULL;
    /* Decoding never lengthens the text, so out cannot overtake in and one buffer serves both. The
       result points into uri: the caller frees uri, not the path. */
    char *path = uri + 7, *out = path;
    for (const char *in = path; *in; ++in) {
        /* "%20" becomes 2 * 16 + 0 = 32, a space. A % without two hex digits after it is copied as
           it stands. */
        if (in[0] == '%' && hex(in[1]) >= 0 && hex(in[2]) >= 0) {
            *out++ = (char)(hex(in[1]) * 16 + hex(in[2]));
            in += 2;
        } else {
            *out++ = *in;
        }
    }
    *out = 0;
    return path;
}

/* Appends one key/variant entry to an open a{sv} array. The type code doubles as the variant's
   signature, so only basic types fit; value is the address of the value, for a string the address
   of the char pointer. */
static void add_option(DBusMessageIter *dict, const char *key, int type, const void *value)
{
    char signature[2] = {(char)type, 0};
    DBusMessageIter entry, variant;
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, NULL, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
    dbus_message_iter_append_basic(&variant, type, value);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(dict, &entry);
}

/* The response code and a copy of the "uri" result of a Response signal. */
static unsigned read_response(DBusMessage *signal, char **uri)
{
    DBusMessageIter args, results, entry, variant;
    dbus_uint32_t code = 2;
    *uri = NULL;
    /* A signal without a leading number counts as code 2, so it cannot pass for success, which is
       0. */
    if (!dbus_message_iter_init(signal, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_UINT32)
        return 2;
    dbus_message_iter_get_basic(&args, &code);
    if (!dbus_message_iter_next(&args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY)
        return code;
    for (dbus_message_iter_recurse(&args, &results); dbus_message_iter_get_arg_type(&results) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&results)) {
        const char *key;
        dbus_message_iter_recurse(&results, &entry);
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &variant);
        if (strcmp(key, "uri") == 0 && dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING) {
            const char *value;
            /* The string belongs to the message, which the caller releases before it uses the
               path, hence the copy. */
            dbus_message_iter_get_basic(&variant, &value);
            *uri = strdup(value);
        }
    }
    return code;
}

static int screenshot(DBusConnection *c, const char *sender, int n)
{
    char token[32], handle[320], match[512];
    snprintf(token, sizeof token, "floor%d", n);
    /* The request's object path is worked out in advance: sender 1_42 and n = 0 give
       .../request/1_42/floor0. A new n for each request keeps its answer apart from those to
       earlier ones. */
    snprintf(handle, sizeof handle, "/org/freedesktop/portal/desktop/request/%s/%s", sender, token);
    snprintf(match, sizeof match,
             "type='signal',interface='org.freedesktop.portal.Request',member='Response',path='%s'", handle);
    /* Subscribed before the call goes out, since the Response may follow right after the reply. */
    dbus_bus_add_match(c, match, NULL);

    DBusMessage *call = dbus_message_new_method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                     "org.freedesktop.portal.Screenshot", "Screenshot");
    const char *parent = "", *token_value = token;
    dbus_bool_t interactive = FALSE;
    DBusMessageIter args, options;
    dbus_message_iter_init_append(call, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent);
    dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options);
    add_option(&options, "handle_token", DBUS_TYPE_STRING, &token_value);
    add_option(&options, "interactive", DBUS_TYPE_BOOLEAN, &interactive);
    dbus_message_iter_close_container(&args, &options);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(c, call, 30000, NULL);
    dbus_message_unref(call);
    /* An error reply from the bus or the portal also arrives here as NULL. */
    if (!reply) {
        dbus_bus_remove_match(c, match, NULL);
        printf("fail no reply\n");
        return 0;
    }
    dbus_message_unref(reply);

    unsigned code = 2;
    char *uri = NULL;
    int answered = 0;
    while (!answered && dbus_connection_read_write(c, 30000)) {
        DBusMessage *m;
        /* One read can bring in several messages; those that are not the Response for this handle
           are dropped. */
        while (!answered && (m = dbus_connection_pop_message(c))) {
            if (dbus_message_is_signal(m, "org.freedesktop.portal.Request", "Response")
                && strcmp(dbus_message_get_path(m), handle) == 0) {
                code = read_response(m, &uri);
                answered = 1;
            }
            dbus_message_unref(m);
        }
    }
    dbus_bus_remove_match(c, match, NULL);
    const char *path = uri ? local_path(uri) : NULL;
    /* Code 0 without a usable file URI fails as well, and prints "fail answer 0". */
    if (code != 0 || !path) {
        printf("fail answer %u\n", code);
        free(uri);
        return 0;
    }

    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    int ok = png_image_begin_read_from_file(&image, path);
    void *pixels = NULL;
    if (ok) {
        /* The header read has filled in width and height. The format must be set before
           PNG_IMAGE_SIZE, which depends on it: 4 bytes a pixel, so 33177600 bytes for 3840x2160. */
        image.format = PNG_FORMAT_BGRA;
        pixels = malloc(PNG_IMAGE_SIZE(image));
        ok = pixels && png_image_finish_read(&image, NULL, pixels, 0, NULL);
    }
    /* Done whether or not the decoding worked, so that files do not pile up over many requests. */
    unlink(path);
    if (ok)
        printf("ok %ux%u\n", image.width, image.height);
    else
        printf("fail unreadable\n");
    /* Releases the reader's state if malloc failed and the read was never finished. */
    png_image_free(&image);
    free(pixels);
    free(uri);
    return ok;
}

int main(void)
{
    DBusConnection *c = dbus_bus_get_private(DBUS_BUS_SESSION, NULL);
    if (!c) {
        fprintf(stderr, "portal_floor: no session bus\n");
        return 1;
    }
    char sender[200];
    /* A unique name such as ":1.42" loses its colon here and its dot below, giving 1_42, the form
       used in request paths. */
    snprintf(sender, sizeof sender, "%s", dbus_bus_get_unique_name(c) + 1);
    for (char *p = sender; *p; ++p)
        if (*p == '.')
            *p = '_';
    char line[64];
    for (int n = 0; fgets(line, sizeof line, stdin); ++n) {
        screenshot(c, sender, n);
        /* Output to a pipe is buffered, so without this a program waiting for each answer would
           not see it. */
        fflush(stdout);
    }
    /* A private connection must be closed before its last reference is dropped. */
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return 0;
}
