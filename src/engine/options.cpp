// The two option tables (names, types, defaults), option lookup and read access, the loading of
// the caller's name/value list into a new server context, and the parse of the numbers and
// switches among them into the context's typed settings.
#include "engine.h"

#include "../text/text.h"

#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace tavrin {

// Type codes, for the application's information only.
namespace {
// The codes go out in the option tables, but kind_fits also compares NUMBER and BOOLEAN at compile
// time to check the extra options' fields.
enum { NUMBER = 1, STRING = 2, FILE_NAME = 3, DIRECTORY = 4, BOOLEAN = 5, PATTERN = 6 };
} // namespace

// Row i describes config[i]: both come from the one list of internal.h.
const option_def config_options[] = {
#define TAVRIN_OPTION_ROW(index, name, type, default_value) {name, type, default_value},
    TAVRIN_OPTIONS(TAVRIN_OPTION_ROW)
#undef TAVRIN_OPTION_ROW
        {nullptr, 0, nullptr},
};

// row_of splits the joint index at NUM_OPTIONS. With fewer rows than that, it would reach the
// terminator, whose null name get_option_index would hand to strcmp.
static_assert(sizeof(config_options) / sizeof(config_options[0]) == NUM_OPTIONS + 1,
              "one table row per option index, plus the terminator");

// Row i describes config[NUM_OPTIONS + i].
const option_def extra_options[] = {
#define TAVRIN_EXTRA_ROW(index, name, type, default_value, ...) {name, type, default_value},
    TAVRIN_EXTRA_OPTIONS(TAVRIN_EXTRA_ROW)
#undef TAVRIN_EXTRA_ROW
        {nullptr, 0, nullptr},
};

static_assert(sizeof(extra_options) / sizeof(extra_options[0]) == NUM_EXTRA_OPTIONS + 1,
              "one extra row per extra option index, plus the terminator");

namespace {

// The kind of parse a settings field's C type asks for. A kind no field has yet, and the check
// while the extra table is empty, are unused: clang would warn.
template <typename T> struct kind_of;
// The primary template has no definition, so a settings field of a type without a specialization
// fails to compile instead of being parsed wrongly.
template <> struct kind_of<int> { [[maybe_unused]] static constexpr int value = SETTING_INT; };
template <> struct kind_of<int64_t> {
    [[maybe_unused]] static constexpr int value = SETTING_INT64;
};
template <> struct kind_of<bool> { [[maybe_unused]] static constexpr int value = SETTING_FLAG; };
template <> struct kind_of<const char *> {
    [[maybe_unused]] static constexpr int value = SETTING_TEXT;
};

// Every type other than NUMBER and BOOLEAN counts as text, so a STRING or FILE_NAME option needs a
// const char * field.
[[maybe_unused]] constexpr bool kind_fits(int type, int kind) {
    return type == NUMBER    ? kind == SETTING_INT || kind == SETTING_INT64
           : type == BOOLEAN ? kind == SETTING_FLAG
                             : kind == SETTING_TEXT;
}

// The kind follows from the field's declared type, so changing that type in settings also changes
// the parse. The limit matters for numbers only; flag and text rows carry it unread.
#define TAVRIN_SETTING_ROW(index, field, limit)                                                    \
    {index, kind_of<decltype(settings::field)>::value, offsetof(settings, field), limit},

// The options of the specified table that have a typed field.
// clang-format off
#define TAVRIN_SPECIFIED_SETTINGS(X) \
    X(NUM_THREADS, num_threads, INT_MAX) \
    X(REQUEST_TIMEOUT_MS, request_timeout_ms, INT_MAX) \
    X(ENABLE_KEEP_ALIVE, keep_alive, 0) \
    X(ENABLE_DIRECTORY_LISTING, directory_listing, 0) \
    X(DECODE_URL, decode_url, 0)
// clang-format on

#define TAVRIN_EXTRA_SETTING_ROW(index, name, type, default_value, field, limit)                   \
    TAVRIN_SETTING_ROW(index, field, limit)
// This covers the extra options only. The rows of TAVRIN_SPECIFIED_SETTINGS get no such check
// against their option's type.
#define TAVRIN_EXTRA_SETTING_CHECK(index, name, type, default_value, field, limit)                 \
    static_assert(kind_fits(type, kind_of<decltype(settings::field)>::value),                      \
                  name ": the settings field's type does not fit the option's type");
TAVRIN_EXTRA_OPTIONS(TAVRIN_EXTRA_SETTING_CHECK)
#undef TAVRIN_EXTRA_SETTING_CHECK

const setting_row setting_rows[] = {TAVRIN_SPECIFIED_SETTINGS(TAVRIN_SETTING_ROW)
                                        TAVRIN_EXTRA_OPTIONS(TAVRIN_EXTRA_SETTING_ROW)};
#undef TAVRIN_EXTRA_SETTING_ROW
#undef TAVRIN_SETTING_ROW

// The table row behind config[i].
const option_def *row_of(int i) {
    return i < NUM_OPTIONS ? &config_options[i] : &extra_options[i - NUM_OPTIONS];
}

} // namespace

// Returns null for an option that has no typed field and lives only as text in ctx->config.
const setting_row *setting_for(int index) {
    for (const setting_row &row : setting_rows)
        if (row.index == index)
            return &row;
    return nullptr;
}

// Null, unscannable and negative text all give 0, and a larger value is cut to limit: with a limit
// of 100, a scanned 250 becomes 100. Where p stops is not examined.
int64_t parse_number_option(const char *text, int64_t limit) {
    int64_t v = 0;
    const char *p = text;
    if (text == nullptr || !scan_number(&p, INT64_MAX, &v) || v < 0)
        return 0;
    return v > limit ? limit : v;
}

// record must be laid out as a settings object, since row->offset is applied to it unchecked. text
// may be null: numbers then become 0 and text fields null.
void store_setting(void *record, const setting_row *row, const char *text) {
    char *field = static_cast<char *>(record) + row->offset;
    switch (row->kind) {
    case SETTING_INT: {
        // Capping the limit at INT_MAX keeps the cast from changing the value: 3000000000 is
        // stored as 2147483647.
        int v = (int)parse_number_option(text, row->limit < INT_MAX ? row->limit : INT_MAX);
        memcpy(field, &v, sizeof(v));
        break;
    }
    case SETTING_INT64: {
        int64_t v = parse_number_option(text, row->limit);
        memcpy(field, &v, sizeof(v));
        break;
    }
    case SETTING_FLAG: {
        bool v = option_is_yes(text);
        memcpy(field, &v, sizeof(v));
        break;
    }
    default:
        // Stores the pointer itself, not a copy, so the field is valid only as long as the string
        // passed in.
        memcpy(field, &text, sizeof(text));
        break;
    }
}

void load_settings(hs_context *ctx) {
    for (const setting_row &row : setting_rows)
        store_setting(&ctx->settings, &row, ctx->config[row.index]);
}

// The match is exact and case-sensitive. The result indexes ctx->config across both tables, the
// specified options first; -1 means null or unknown.
int get_option_index(const char *name) {
    if (name == nullptr)
        return -1;
    for (int i = 0; i < NUM_ALL_OPTIONS; i++)
        if (strcmp(row_of(i)->name, name) == 0)
            return i;
    return -1;
}

// Null means an unknown name or no context, while a known option without a value gives "". Other
// results point into the context's own string and must not be freed.
extern "C" const char *hs_get_option(const hs_context *ctx, const char *name) {
    int i = get_option_index(name);
    if (i == -1 || ctx == nullptr)
        return nullptr;
    return ctx->config[i] == nullptr ? "" : ctx->config[i];
}

extern "C" const option_def *hs_get_valid_options(void) { return config_options; }

extern "C" const option_def *hs_get_extra_options(void) { return extra_options; }

// Returns 1 on success. On 0, the strings stored so far remain in ctx->config and the typed
// settings have not been loaded.
int load_options(hs_context *ctx, const char **options) {
    if (ctx == nullptr)
        return 0;

    // The list is name, value, name, value, ended by a null name. If the last name lacks a value,
    // the terminator is read as its value and refused below, before p could step past the end.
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
        // The last of several values wins. Any non-null entry is taken for a duplicate and freed,
        // so config must hold only nulls or heap strings on entry.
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

    // Defaults come after the caller's list and fill only null entries, so a value given as "" is
    // kept. Options without a default stay null.
    for (int i = 0; i < NUM_ALL_OPTIONS; i++) {
        const option_def *row = row_of(i);
        if (ctx->config[i] != nullptr || row->default_value == nullptr)
            continue;
        if ((ctx->config[i] = hs_strdup(row->default_value)) == nullptr) {
            hs_cry(fc(ctx), "%s: cannot allocate option value", row->name);
            return 0;
        }
    }
    // Must come last: text settings borrow the config strings, and a duplicate handled after this
    // would free one still in use.
    load_settings(ctx);
    return 1;
}

} // namespace tavrin
