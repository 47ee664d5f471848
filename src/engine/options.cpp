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

// Row i describes config[i]: both come from the one list of internal.h.
const option_def config_options[] = {
#define TAVRIN_OPTION_ROW(index, name, type, default_value) {name, type, default_value},
    TAVRIN_OPTIONS(TAVRIN_OPTION_ROW)
#undef TAVRIN_OPTION_ROW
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
