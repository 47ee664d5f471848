// The option table (names, types, defaults), option lookup and read access, and the loading
// of the caller's name/value list into a new server context.
#include "engine.h"

#include "../text/text.h"

#include <stdlib.h>
#include <string.h>

namespace tavrin {

// Type codes, for the application's information only.
namespace {
enum { NUMBER = 1, STRING = 2, FILE_NAME = 3, DIRECTORY = 4, BOOLEAN = 5, PATTERN = 6 };
} // namespace

// Row i describes config[i]; the order matches the option indexes of internal.h.
const option_def config_options[] = {
    {"cgi_pattern", PATTERN, "**.cgi$|**.pl$|**.php$"},
    {"cgi_environment", STRING, nullptr},
    {"put_delete_auth_file", FILE_NAME, nullptr},
    {"cgi_interpreter", FILE_NAME, nullptr},
    {"protect_uri", STRING, nullptr},
    {"authentication_domain", STRING, "example.com"},
    {"ssi_pattern", PATTERN, "**.shtml$|**.shtm$"},
    {"throttle", STRING, nullptr},
    {"access_log_file", FILE_NAME, nullptr},
    {"enable_directory_listing", BOOLEAN, "yes"},
    {"error_log_file", FILE_NAME, nullptr},
    {"global_auth_file", FILE_NAME, nullptr},
    {"index_files", STRING, "index.xhtml,index.html,index.htm,index.cgi,index.shtml,index.php"},
    {"enable_keep_alive", BOOLEAN, "no"},
    {"access_control_list", STRING, nullptr},
    {"extra_mime_types", STRING, nullptr},
    {"listening_ports", STRING, "8080"},
    {"document_root", DIRECTORY, nullptr},
    {"ssl_certificate", FILE_NAME, nullptr},
    {"num_threads", NUMBER, "50"},
    {"run_as_user", STRING, nullptr},
    {"url_rewrite_patterns", STRING, nullptr},
    {"hide_files_patterns", PATTERN, nullptr},
    {"request_timeout_ms", NUMBER, "30000"},
    {"decode_url", BOOLEAN, "yes"},
    {"websocket_root", DIRECTORY, nullptr},
    {"access_control_allow_origin", STRING, "*"},
    {"error_pages", DIRECTORY, nullptr},
    {nullptr, 0, nullptr},
};

static_assert(sizeof(config_options) / sizeof(config_options[0]) == NUM_OPTIONS + 1,
              "one table row per option index, plus the terminator");

int get_option_index(const char *name) {
    if (name == nullptr)
        return -1;
    for (int i = 0; config_options[i].name != nullptr; i++)
        if (strcmp(config_options[i].name, name) == 0)
            return i;
    return -1;
}

extern "C" const char *hs_get_option(const hs_context *ctx, const char *name) {
    int i = get_option_index(name);
    if (i == -1 || ctx == nullptr)
        return nullptr;
    return ctx->config[i] == nullptr ? "" : ctx->config[i];
}

extern "C" const option_def *hs_get_valid_options(void) { return config_options; }

int load_options(hs_context *ctx, const char **options) {
    if (ctx == nullptr)
        return 0;

    for (size_t p = 0; options != nullptr && options[p] != nullptr; p += 2) {
        const char *name = options[p];
        const char *value = options[p + 1];
        int i = get_option_index(name);
        if (i == -1) {
            hs_cry(fc(ctx), "Invalid option: %s", name);
            return 0;
        }
        if (value == nullptr) {
            hs_cry(fc(ctx), "%s: option value cannot be NULL", name);
            return 0;
        }
        if (ctx->config[i] != nullptr) {
            hs_cry(fc(ctx), "warning: %s: duplicate option", name);
            free(ctx->config[i]);
            ctx->config[i] = nullptr;
        }
        if ((ctx->config[i] = hs_strdup(value)) == nullptr) {
            hs_cry(fc(ctx), "%s: cannot allocate option value", name);
            return 0;
        }
    }

    for (int i = 0; config_options[i].name != nullptr; i++) {
        if (ctx->config[i] != nullptr || config_options[i].default_value == nullptr)
            continue;
        if ((ctx->config[i] = hs_strdup(config_options[i].default_value)) == nullptr) {
            hs_cry(fc(ctx), "%s: cannot allocate option value", config_options[i].name);
            return 0;
        }
    }
    return 1;
}

} // namespace tavrin
