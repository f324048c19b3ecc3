/* Loaded into the release program with LD_PRELOAD: once its page has loaded, records what the
 * window was built with and what the command bridge answers to the given commands, writes that
 * as JSON to $QUARN_PROBE_OUT and ends the program. The release program has no automation, so
 * this is how a test reaches its real bridge from outside. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* PROBE_SCRIPT =
    "const handler = window.webkit.messageHandlers.quarn;"
    "const replies = {};"
    "for (const cmd of commands.split(',').filter((c) => c !== '')) {"
    "  try { replies[cmd] = JSON.parse(await handler.postMessage({cmd, args: {value: 'x',"
    "                                         message: 'x', path: '/etc/hostname',"
    "                                         apiBaseUrl: base,"
    "                                         code: '0'.repeat(32), pin: ''}})); }"
    "  catch (e) { replies[cmd] = {thrown: String(e)}; }"
    "}"
    "console.log(marker);"
    "return JSON.stringify(replies);";

static gboolean probed = FALSE;
static gboolean controlled = FALSE, allowed = FALSE, extras = FALSE, console_out = FALSE;

static void finish(const char* replies) {
  const char* path = getenv("QUARN_PROBE_OUT");
  FILE* f = path ? fopen(path, "w") : NULL;
  if (f != NULL) {
    fprintf(f,
            "{\"controlled_by_automation\":%s,\"automation_allowed\":%s,"
            "\"developer_extras\":%s,\"console_to_stdout\":%s,\"replies\":%s}\n",
            controlled ? "true" : "false", allowed ? "true" : "false", extras ? "true" : "false",
            console_out ? "true" : "false", replies ? replies : "null");
    fclose(f);
  }
  g_application_quit(g_application_get_default());
}

static void on_replies(GObject* source, GAsyncResult* result, gpointer data) {
  (void)data;
  GError* error = NULL;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == NULL) {
    /* Only the message's plain characters: it goes into a JSON string as it is. */
    char* message = g_strdup(error ? error->message : "?");
    for (char* c = message; *c != '\0'; ++c) {
      if (*c == '"' || *c == '\\' || (unsigned char)*c < 0x20) *c = ' ';
    }
    char* quoted = g_strdup_printf("{\"script_error\":\"%s\"}", message);
    g_clear_error(&error);
    finish(quoted);
    g_free(quoted);
    g_free(message);
    return;
  }
  char* text = jsc_value_to_string(value);
  finish(text);
  g_free(text);
  g_object_unref(value);
}

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED || probed) return;
  probed = TRUE;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  controlled = webkit_web_view_is_controlled_by_automation(view);
  allowed = webkit_web_context_is_automation_allowed(webkit_web_view_get_context(view));
  extras = webkit_settings_get_enable_developer_extras(settings);
  console_out = webkit_settings_get_enable_write_console_messages_to_stdout(settings);

  /* The command names travel as one comma-separated text: the script arguments take no lists. */
  const char* list = getenv("QUARN_PROBE_COMMANDS");
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "commands", g_variant_new_string(list ? list : ""));
  const char* marker = getenv("QUARN_PROBE_MARKER");
  g_variant_builder_add(&args, "{sv}", "marker", g_variant_new_string(marker ? marker : ""));
  /* The base address that commands taking one are given. */
  const char* base = getenv("QUARN_PROBE_BASE");
  g_variant_builder_add(&args, "{sv}", "base", g_variant_new_string(base ? base : ""));
  webkit_web_view_call_async_javascript_function(
      view, PROBE_SCRIPT, -1, g_variant_builder_end(&args), NULL, NULL, NULL, on_replies, NULL);
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static void (*real)(WebKitWebView*, const gchar*) = NULL;
  if (real == NULL) real = (void (*)(WebKitWebView*, const gchar*))dlsym(RTLD_NEXT, __func__);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  real(view, uri);
}
