/* tavrin: a command-line web server built on the library's public interface alone.
 * Usage: tavrin [-option value ...] [config_file] | tavrin -h | tavrin -A FILE DOMAIN USER PASS */
#include "tavrin.h"

#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Every option can be given once; the table has 28 rows, and "document_root" is the only one the
 * program fills in itself (the current directory), so that a bare "tavrin" serves at once. */
enum { MAX_OPTIONS = 64, MAX_LINE = 4096 };

struct option_list {
    char *names[MAX_OPTIONS];
    char *values[MAX_OPTIONS];
    int count;
};

static volatile sig_atomic_t stop_signal;
static int log_to_file; /* error_log_file is set: the library writes the file itself */

/* A second stop signal while the server is stopping ends the program at once. */
static void on_signal(int sig) {
    if (stop_signal)
        _exit(128 + sig);
    stop_signal = sig;
}

static int log_message(struct hs_connection *conn, const char *message) {
    (void)conn;
    if (log_to_file)
        return 0;
    fprintf(stderr, "%s\n", message);
    return 1;
}

static void usage(FILE *out, const char *prog) {
    fprintf(out,
            "Usage: %s [-option value ...] [config_file]\n"
            "       %s -A password_file domain user password   (empty password: delete)\n"
            "       %s -h                                      (list the options)\n",
            prog, prog, prog);
}

static void show_options(const char *prog) {
    usage(stdout, prog);
    printf("\nOptions (default in brackets):\n");
    for (const struct hs_option_def *o = hs_get_valid_options(); o->name != NULL; o++)
        printf("  -%-28s [%s]\n", o->name, o->default_value != NULL ? o->default_value : "");
    const struct hs_option_def *extra = hs_get_extra_options();
    if (extra->name != NULL)
        printf("\nTavrin's own options (default in brackets):\n");
    for (const struct hs_option_def *o = extra; o->name != NULL; o++)
        printf("  -%-28s [%s]\n", o->name, o->default_value != NULL ? o->default_value : "");
}

/* Sets name to value; a later call for the same name wins only when override is set, so that
 * command-line values (stored first) beat the config file's (stored after). */
static int set_option(struct option_list *opts, const char *name, const char *value, int override) {
    for (int i = 0; i < opts->count; i++) {
        if (strcmp(opts->names[i], name) == 0) {
            if (override) {
                char *copy = strdup(value);
                if (copy == NULL)
                    return 0;
                free(opts->values[i]);
                opts->values[i] = copy;
            }
            return 1;
        }
    }
    if (opts->count >= MAX_OPTIONS) {
        fprintf(stderr, "Too many options\n");
        return 0;
    }
    opts->names[opts->count] = strdup(name);
    opts->values[opts->count] = strdup(value);
    if (opts->names[opts->count] == NULL || opts->values[opts->count] == NULL)
        return 0;
    opts->count++;
    return 1;
}

static const char *get_option(const struct option_list *opts, const char *name) {
    for (int i = 0; i < opts->count; i++)
        if (strcmp(opts->names[i], name) == 0)
            return opts->values[i];
    return NULL;
}

static void free_options(struct option_list *opts) {
    for (int i = 0; i < opts->count; i++) {
        free(opts->names[i]);
        free(opts->values[i]);
    }
    opts->count = 0;
}

/* Reads "name value" lines; '#' starts a comment line, blank lines are skipped, the value is the
 * rest of the line after the blanks that follow the name. Values already set are kept. */
static int read_config_file(struct option_list *opts, const char *path) {
    FILE *fp = fopen(path, "r");
    if (fp == NULL) {
        fprintf(stderr, "Cannot open config file %s: %s\n", path, strerror(errno));
        return 0;
    }
    char line[MAX_LINE];
    int line_no = 0, ok = 1;
    while (ok && fgets(line, sizeof(line), fp) != NULL) {
        line_no++;
        size_t len = strlen(line);
        while (len > 0 && isspace((unsigned char)line[len - 1]))
            line[--len] = '\0';
        char *p = line;
        while (isspace((unsigned char)*p))
            p++;
        if (*p == '\0' || *p == '#')
            continue;
        char *name = p;
        while (*p != '\0' && !isspace((unsigned char)*p))
            p++;
        if (*p != '\0')
            *p++ = '\0';
        while (isspace((unsigned char)*p))
            p++;
        if (*p == '\0') {
            fprintf(stderr, "%s line %d: option %s has no value\n", path, line_no, name);
            ok = 0;
        } else {
            ok = set_option(opts, name, p, 0);
        }
    }
    fclose(fp);
    return ok;
}

static int modify_passwords(int argc, char **argv) {
    if (argc != 6) {
        usage(stderr, argv[0]);
        return 1;
    }
    if (!hs_modify_passwords_file(argv[2], argv[3], argv[4], argv[5])) {
        fprintf(stderr, "Cannot change %s (user and domain must not contain ':')\n", argv[2]);
        return 1;
    }
    return 0;
}

/* Prints one URL per listening port, as a user would type it. */
static void print_urls(struct hs_context *ctx, const char *root) {
    int ports[32], tls[32];
    size_t n = hs_get_ports(ctx, 32, ports, tls);
    for (size_t i = 0; i < n; i++)
        printf("tavrin %s serving %s on %s://localhost:%d/\n", hs_version(), root,
               tls[i] ? "https" : "http", ports[i]);
    fflush(stdout);
}

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "-A") == 0)
        return modify_passwords(argc, argv);
    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        show_options(argv[0]);
        return 0;
    }

    struct option_list opts = {{0}, {0}, 0};
    const char *config_file = NULL;
    int status = 1;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            /* Unknown names go to the library, which reports them and refuses to start. */
            const char *name = argv[i] + 1;
            if (i + 1 >= argc) {
                fprintf(stderr, "%s: option value cannot be NULL\n", name);
                goto done;
            }
            if (!set_option(&opts, name, argv[++i], 1))
                goto done;
        } else if (config_file == NULL && i == argc - 1) {
            config_file = argv[i];
        } else {
            usage(stderr, argv[0]);
            goto done;
        }
    }
    if (config_file != NULL && !read_config_file(&opts, config_file))
        goto done;
    if (get_option(&opts, "document_root") == NULL && !set_option(&opts, "document_root", ".", 0))
        goto done;
    log_to_file = get_option(&opts, "error_log_file") != NULL;

    const char *list[2 * MAX_OPTIONS + 1];
    for (int i = 0; i < opts.count; i++) {
        list[2 * i] = opts.names[i];
        list[2 * i + 1] = opts.values[i];
    }
    list[2 * opts.count] = NULL;

    struct hs_callbacks callbacks;
    memset(&callbacks, 0, sizeof(callbacks));
    callbacks.log_message = log_message;

    /* The stop signals are blocked before the server threads exist, so that they inherit the
     * mask and every SIGINT or SIGTERM reaches this thread, in sigsuspend (never lost between
     * the test of the flag and the wait). */
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigset_t stop_set, wait_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_set, &wait_set);
    sigdelset(&wait_set, SIGINT);
    sigdelset(&wait_set, SIGTERM);

    struct hs_context *ctx = hs_start(&callbacks, NULL, list);
    if (ctx == NULL) {
        fprintf(stderr, "%s: cannot start the server (see the message above)\n", argv[0]);
        goto done;
    }
    print_urls(ctx, get_option(&opts, "document_root"));
    while (!stop_signal)
        sigsuspend(&wait_set);
    printf("tavrin: signal %d, stopping\n", (int)stop_signal);
    fflush(stdout);
    /* From here a second SIGINT or SIGTERM reaches this thread and ends the program. */
    sigprocmask(SIG_UNBLOCK, &stop_set, NULL);
    hs_stop(ctx);
    status = 0;
done:
    free_options(&opts);
    return status;
}
