/* Loaded into the release program with LD_PRELOAD: once its page has loaded, records what the
 * window was built with and what the command bridge answers to the given commands, writes that
 * as JSON to $QUARN_PROBE_OUT and ends the program. The release program has no automation, so
 * this is how a test reaches its real bridge from outside. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

/* `calls` is a JSON list of {label, cmd, args}; each reply is kept under its label. */
static const char* PROBE_SCRIPT =
    "const handler = window.webkit.messageHandlers.quarn;"
    "const replies = {};"
    "for (const {label, cmd, args} of JSON.parse(calls)) {"
    "  try { replies[label] = JSON.parse(await handler.postMessage({cmd, args})); }"
    "  catch (e) { replies[label] = {thrown: String(e)}; }"
    "}"
    "console.log(marker);"
    "return JSON.stringify(replies);";

static gboolean probed = FALSE;
static gboolean controlled = FALSE, allowed = FALSE, extras = FALSE, console_out = FALSE;
static gboolean sandbox_enabled = FALSE, script_has_base = FALSE;
static WebKitWebResource* main_script = NULL;
static GString* web_processes = NULL;
static char* page_policy = NULL;

/* The policy the program sends with its page, as it hands the header to libsoup. */
void soup_message_headers_append(SoupMessageHeaders* headers, const char* name, const char* value) {
  static void (*real)(SoupMessageHeaders*, const char*, const char*) = NULL;
  if (real == NULL) {
    real = (void (*)(SoupMessageHeaders*, const char*, const char*))dlsym(RTLD_NEXT, __func__);
  }
  if (name != NULL && value != NULL && g_ascii_strcasecmp(name, "Content-Security-Policy") == 0) {
    g_free(page_policy);
    page_policy = g_strdup(value);
  }
  real(headers, name, value);
}

/* The TCP ports this process listens on, as a JSON list: its sockets' inodes from
 * /proc/self/fd matched with the listening entries of /proc/self/net/tcp. */
static char* listening_ports(void) {
  GString* out = g_string_new("[");
  GHashTable* own = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
  DIR* fds = opendir("/proc/self/fd");
  for (struct dirent* e = fds ? readdir(fds) : NULL; e != NULL; e = readdir(fds)) {
    char path[300], target[128];
    snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (sscanf(target, "socket:[%lu]", &inode) == 1) {
      g_hash_table_add(own, g_strdup_printf("%lu", inode));
    }
  }
  if (fds) closedir(fds);
  FILE* tcp = fopen("/proc/self/net/tcp", "r");
  char line[512];
  gboolean first = TRUE;
  while (tcp != NULL && fgets(line, sizeof line, tcp) != NULL) {
    unsigned int port = 0, state = 0;
    unsigned long inode = 0;
    if (sscanf(line, " %*d: %*8X:%X %*8X:%*X %X %*X:%*X %*X:%*X %*X %*u %*d %lu", &port, &state,
               &inode) != 3 ||
        state != 0x0A) {
      continue;
    }
    char key[32];
    snprintf(key, sizeof key, "%lu", inode);
    if (!g_hash_table_contains(own, key)) continue;
    g_string_append_printf(out, "%s%u", first ? "" : ",", port);
    first = FALSE;
  }
  if (tcp) fclose(tcp);
  g_hash_table_destroy(own);
  g_string_append_c(out, ']');
  return g_string_free(out, FALSE);
}

/* The process's name and its parent, from /proc/PID/stat; FALSE when it is gone. */
static gboolean stat_of(long pid, char* comm, size_t size, long* parent) {
  char path[64], line[512];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return FALSE;
  const gboolean read = fgets(line, sizeof line, f) != NULL;
  fclose(f);
  char* open = read ? strchr(line, '(') : NULL;
  char* close = read ? strrchr(line, ')') : NULL;
  if (open == NULL || close == NULL || close < open) return FALSE;
  snprintf(comm, size, "%.*s", (int)(close - open - 1), open + 1);
  *parent = strtol(close + 4, NULL, 10); /* past ") S " */
  return TRUE;
}

/* Whether the process lives in another namespace of the given kind than this one. */
static gboolean other_namespace(long pid, const char* kind) {
  char mine[128] = "", theirs[128] = "", path[64];
  snprintf(path, sizeof path, "/proc/self/ns/%s", kind);
  if (readlink(path, mine, sizeof mine - 1) < 0) return FALSE;
  snprintf(path, sizeof path, "/proc/%ld/ns/%s", pid, kind);
  if (readlink(path, theirs, sizeof theirs - 1) < 0) return FALSE;
  return strcmp(mine, theirs) != 0;
}

/* Every web process this program started, with what lies between it and the program: a JSON
 * list of {"under_bwrap", "pid_ns", "net_ns", "mnt_ns"}. */
static void record_web_processes(void) {
  web_processes = g_string_new("[");
  const long self = getpid();
  DIR* proc = opendir("/proc");
  struct dirent* entry;
  while (proc != NULL && (entry = readdir(proc)) != NULL) {
    char* end = NULL;
    const long pid = strtol(entry->d_name, &end, 10);
    char comm[64];
    long parent = 0;
    if (end == entry->d_name || *end != '\0' || !stat_of(pid, comm, sizeof comm, &parent)) continue;
    if (strncmp(comm, "WebKitWebProces", 15) != 0) continue;
    gboolean ours = FALSE, under_bwrap = FALSE;
    for (long up = parent; up > 1;) {
      if (up == self) {
        ours = TRUE;
        break;
      }
      if (!stat_of(up, comm, sizeof comm, &up)) break;
      if (strcmp(comm, "bwrap") == 0) under_bwrap = TRUE;
    }
    if (!ours) continue;
    g_string_append_printf(web_processes,
                           "%s{\"under_bwrap\":%s,\"pid_ns\":%s,\"net_ns\":%s,\"mnt_ns\":%s}",
                           web_processes->len > 1 ? "," : "", under_bwrap ? "true" : "false",
                           other_namespace(pid, "pid") ? "true" : "false",
                           other_namespace(pid, "net") ? "true" : "false",
                           other_namespace(pid, "mnt") ? "true" : "false");
  }
  if (proc != NULL) closedir(proc);
  g_string_append_c(web_processes, ']');
}

static void finish(const char* replies) {
  const char* path = getenv("QUARN_PROBE_OUT");
  FILE* f = path ? fopen(path, "w") : NULL;
  if (f != NULL) {
    /* The policy holds no quote or backslash, so it goes into a JSON string as it is. */
    char* ports = listening_ports();
    fprintf(f, "{\"page_policy\":\"%s\",\"listening_ports\":%s,\"dumpable\":%d,",
            page_policy ? page_policy : "", ports, prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    g_free(ports);
    fprintf(f,
            "\"controlled_by_automation\":%s,\"automation_allowed\":%s,"
            "\"developer_extras\":%s,\"console_to_stdout\":%s,\"sandbox_enabled\":%s,"
            "\"web_processes\":%s,\"page_script_has_base\":%s,\"replies\":%s}\n",
            controlled ? "true" : "false", allowed ? "true" : "false", extras ? "true" : "false",
            console_out ? "true" : "false", sandbox_enabled ? "true" : "false",
            web_processes ? web_processes->str : "[]", script_has_base ? "true" : "false",
            replies ? replies : "null");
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

static void run_calls(WebKitWebView* view) {
  /* The calls travel as one JSON text: the script arguments take no lists. */
  const char* calls = getenv("QUARN_PROBE_CALLS");
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "calls", g_variant_new_string(calls ? calls : "[]"));
  const char* marker = getenv("QUARN_PROBE_MARKER");
  g_variant_builder_add(&args, "{sv}", "marker", g_variant_new_string(marker ? marker : ""));
  webkit_web_view_call_async_javascript_function(
      view, PROBE_SCRIPT, -1, g_variant_builder_end(&args), NULL, NULL, NULL, on_replies, NULL);
}

/* Whether the page's main script, as the page received it, holds the base address as a whole
 * string literal. */
static void on_script(GObject* source, GAsyncResult* result, gpointer view) {
  gsize size = 0;
  guchar* data =
      webkit_web_resource_get_data_finish(WEBKIT_WEB_RESOURCE(source), result, &size, NULL);
  const char* base = getenv("QUARN_PROBE_PAGE_BASE");
  for (const char* q = "\"'`"; data != NULL && base != NULL && *base != '\0' && *q != '\0'; ++q) {
    char* quoted = g_strdup_printf("%c%s%c", *q, base, *q);
    script_has_base = script_has_base || memmem(data, size, quoted, strlen(quoted)) != NULL;
    g_free(quoted);
  }
  g_free(data);
  run_calls(WEBKIT_WEB_VIEW(view));
}

static void on_resource(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                        gpointer data) {
  (void)view;
  (void)data;
  const char* uri = webkit_uri_request_get_uri(request);
  if (main_script == NULL && uri != NULL && g_str_has_suffix(uri, "/assets/index-BzlkvLB5.js")) {
    main_script = g_object_ref(resource);
  }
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
  sandbox_enabled = webkit_web_context_get_sandbox_enabled(webkit_web_view_get_context(view));
  /* The page has loaded, so its web process runs. */
  record_web_processes();

  if (main_script == NULL) {
    run_calls(view);
    return;
  }
  webkit_web_resource_get_data(main_script, NULL, on_script, view);
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static void (*real)(WebKitWebView*, const gchar*) = NULL;
  if (real == NULL) real = (void (*)(WebKitWebView*, const gchar*))dlsym(RTLD_NEXT, __func__);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource), NULL);
  real(view, uri);
}
