/* tavrin: a command-line web server built on the library's public interface alone.
 * Usage: tavrin [-q] [-option value ...] [config_file] | tavrin -h | tavrin --version
 *        | tavrin -A FILE DOMAIN USER PASS */
#include "tavrin.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

/* Every option can be given once; the two tables together stay well below this. */
enum { MAX_OPTIONS = 128, MAX_LINE = 4096 };

/* The option types of hs_option_def. */
enum { TYPE_NUMBER = 1, TYPE_DIRECTORY = 4, TYPE_BOOLEAN = 5 };

/* The library starts no worker thread for 0 or less, and refuses more than this. */
enum { MAX_THREADS = 65536 };

/* Certificate files are small; a file larger than this is not read whole for the check. */
enum { MAX_PEM_BYTES = 1 << 20 };

struct option_list {
    char *names[MAX_OPTIONS];
    char *values[MAX_OPTIONS];
    int lines[MAX_OPTIONS]; /* line in the config file, 0 for the command line */
    int count;
    const char *config_file;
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

/* One access-log line per request on standard output, as soon as the request is done. */
static int access_line(struct hs_connection *conn, const char *line) {
    (void)conn;
    flockfile(stdout);
    fputs(line, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    funlockfile(stdout);
    return 0;
}

static void usage(FILE *out, const char *prog) {
    fprintf(out,
            "Usage: %s [-q] [-option value ...] [config_file]\n"
            "       %s -A password_file domain user password   (empty password: delete)\n"
            "       %s -h | --help                             (list the options)\n"
            "       %s --version\n"
            "  -q   no line per request on standard output\n",
            prog, prog, prog, prog);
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
    printf("\nThe program turns enable_keep_alive on unless it is set.\n");
}

/* The row of either option table for name, or NULL. */
static const struct hs_option_def *find_option(const char *name) {
    for (const struct hs_option_def *o = hs_get_valid_options(); o->name != NULL; o++)
        if (strcmp(o->name, name) == 0)
            return o;
    for (const struct hs_option_def *o = hs_get_extra_options(); o->name != NULL; o++)
        if (strcmp(o->name, name) == 0)
            return o;
    return NULL;
}

/* Where option i came from, for messages: "-name value" or "FILE:LINE: name value". */
static void report(const struct option_list *opts, int i, const char *reason, const char *detail) {
    if (opts->lines[i] > 0)
        fprintf(stderr, "tavrin: %s:%d: %s %s: %s%s%s\n", opts->config_file, opts->lines[i],
                opts->names[i], opts->values[i], reason, detail[0] != '\0' ? ": " : "", detail);
    else
        fprintf(stderr, "tavrin: -%s %s: %s%s%s\n", opts->names[i], opts->values[i], reason,
                detail[0] != '\0' ? ": " : "", detail);
}

/* Sets name to value; a later call for the same name wins only when override is set, so that
 * command-line values (stored first) beat the config file's (stored after). */
static int set_option(struct option_list *opts, const char *name, const char *value, int line,
                      int override) {
    for (int i = 0; i < opts->count; i++) {
        if (strcmp(opts->names[i], name) == 0) {
            if (override) {
                char *copy = strdup(value);
                if (copy == NULL)
                    return 0;
                free(opts->values[i]);
                opts->values[i] = copy;
                opts->lines[i] = line;
            }
            return 1;
        }
    }
    if (opts->count >= MAX_OPTIONS) {
        fprintf(stderr, "tavrin: more than %d options\n", MAX_OPTIONS);
        return 0;
    }
    opts->names[opts->count] = strdup(name);
    opts->values[opts->count] = strdup(value);
    opts->lines[opts->count] = line;
    if (opts->names[opts->count] == NULL || opts->values[opts->count] == NULL) {
        free(opts->names[opts->count]);
        free(opts->values[opts->count]);
        return 0;
    }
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
        fprintf(stderr, "tavrin: cannot open config file %s: %s\n", path, strerror(errno));
        return 0;
    }
    opts->config_file = path;
    char line[MAX_LINE];
    int line_no = 0, ok = 1;
    while (ok && fgets(line, sizeof(line), fp) != NULL) {
        line_no++;
        size_t len = strlen(line);
        if (len == sizeof(line) - 1 && line[len - 1] != '\n' && !feof(fp)) {
            fprintf(stderr, "tavrin: %s:%d: line longer than %d bytes\n", path, line_no,
                    MAX_LINE - 2);
            ok = 0;
            break;
        }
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
        if (find_option(name) == NULL) {
            fprintf(stderr, "tavrin: %s:%d: %s: unknown option (tavrin -h lists them)\n", path,
                    line_no, name);
            ok = 0;
        } else if (*p == '\0') {
            fprintf(stderr, "tavrin: %s:%d: %s: no value\n", path, line_no, name);
            ok = 0;
        } else {
            ok = set_option(opts, name, p, line_no, 0);
        }
    }
    fclose(fp);
    return ok;
}

/* A whole base-10 number without sign, at most max; the library reads the same digits. */
static int is_number(const char *text, long long max) {
    if (*text == '\0')
        return 0;
    long long v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        if (v > (max - (*p - '0')) / 10)
            return 0;
        v = v * 10 + (*p - '0');
    }
    return 1;
}

/* The certificate file must be readable and hold, in PEM, the certificate and its private key:
 * the library loads both from this one file. */
static int check_certificate(const struct option_list *opts, int i) {
    const char *path = opts->values[i];
    FILE *fp = fopen(path, "r");
    if (fp == NULL) {
        report(opts, i, "cannot read the certificate file", strerror(errno));
        return 0;
    }
    char *pem = malloc(MAX_PEM_BYTES + 1);
    size_t n = pem != NULL ? fread(pem, 1, MAX_PEM_BYTES, fp) : 0;
    int read_failed = ferror(fp);
    fclose(fp);
    if (pem == NULL || read_failed) {
        report(opts, i, "cannot read the certificate file", strerror(errno));
        free(pem);
        return 0;
    }
    pem[n] = '\0';
    int ok = 1;
    if (strstr(pem, "-----BEGIN CERTIFICATE-----") == NULL &&
        strstr(pem, "-----BEGIN TRUSTED CERTIFICATE-----") == NULL) {
        report(opts, i, "holds no PEM certificate", "");
        ok = 0;
    } else if (strstr(pem, "PRIVATE KEY-----") == NULL) {
        report(opts, i, "holds no private key",
               "the file must hold the certificate and its private key, in PEM");
        ok = 0;
    }
    free(pem);
    return ok;
}

static int check_directory(const struct option_list *opts, int i) {
    struct stat st;
    if (stat(opts->values[i], &st) != 0) {
        report(opts, i, "no such directory", strerror(errno));
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        report(opts, i, "not a directory", "");
        return 0;
    }
    if (access(opts->values[i], R_OK | X_OK) != 0) {
        report(opts, i, "cannot read the directory", strerror(errno));
        return 0;
    }
    return 1;
}

/* What the library takes as given and would only show as a server that answers nothing, or
 * answers wrongly: checked before it starts, each with the option, the value and the reason.
 * Unknown names on the command line are left to the library, whose message names them. */
static int check_options(const struct option_list *opts) {
    int ok = 1;
    for (int i = 0; i < opts->count && ok; i++) {
        const char *name = opts->names[i], *value = opts->values[i];
        const struct hs_option_def *row = find_option(name);
        if (row == NULL)
            continue;
        if (strcmp(name, "num_threads") == 0) {
            if (!is_number(value, MAX_THREADS) || strtol(value, NULL, 10) < 1) {
                report(opts, i, "must be a whole number from 1 to 65536", "");
                ok = 0;
            }
        } else if (row->type == TYPE_NUMBER) {
            if (!is_number(value, LLONG_MAX)) {
                report(opts, i, "must be a whole number (digits 0-9)", "");
                ok = 0;
            }
        } else if (row->type == TYPE_BOOLEAN) {
            if (strcasecmp(value, "yes") != 0 && strcasecmp(value, "no") != 0) {
                report(opts, i, "must be yes or no", "");
                ok = 0;
            }
        } else if (strcmp(name, "document_root") == 0 || strcmp(name, "websocket_root") == 0) {
            ok = check_directory(opts, i);
        } else if (strcmp(name, "ssl_certificate") == 0) {
            ok = check_certificate(opts, i);
        }
    }
    return ok;
}

static int has_control_or_colon(const char *s) {
    for (; *s != '\0'; s++)
        if (*s == ':' || iscntrl((unsigned char)*s))
            return 1;
    return 0;
}

/* tavrin -A FILE DOMAIN USER PASSWORD: the library refuses without a reason, so the reasons it
 * can have are told apart here. */
static int modify_passwords(int argc, char **argv) {
    if (argc != 6) {
        usage(stderr, argv[0]);
        return 1;
    }
    const char *file = argv[2], *domain = argv[3], *user = argv[4], *password = argv[5];
    if (has_control_or_colon(domain) || has_control_or_colon(user)) {
        fprintf(stderr, "tavrin: -A: the user and the domain must not hold ':' or control "
                        "characters\n");
        return 1;
    }
    if (strlen(domain) > 255 || strlen(user) > 255) {
        fprintf(stderr, "tavrin: -A: the user and the domain are at most 255 characters\n");
        return 1;
    }
    char dir[PATH_MAX];
    const char *slash = strrchr(file, '/');
    if (slash == NULL)
        snprintf(dir, sizeof(dir), ".");
    else
        snprintf(dir, sizeof(dir), "%.*s", slash == file ? 1 : (int)(slash - file), file);
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "tavrin: -A %s: directory %s does not exist\n", file, dir);
        return 1;
    }
    errno = 0;
    if (!hs_modify_passwords_file(file, domain, user, password)) {
        fprintf(stderr, "tavrin: -A %s: cannot change the file: %s\n", file,
                errno != 0 ? strerror(errno) : "refused");
        return 1;
    }
    const struct hs_option_def *realm = find_option("authentication_domain");
    if (realm != NULL && realm->default_value != NULL && strcmp(domain, realm->default_value) != 0)
        fprintf(stderr,
                "tavrin: warning: domain %s is not the server's authentication_domain (%s): start "
                "it with -authentication_domain %s, or its logins do not match this entry\n",
                domain, realm->default_value, domain);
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
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        printf("tavrin %s\n", hs_version());
        return 0;
    }

    struct option_list opts;
    memset(&opts, 0, sizeof(opts));
    const char *config_file = NULL;
    int status = 1, quiet = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-q") == 0) {
            quiet = 1;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            /* Unknown names go to the library, which reports them and refuses to start. */
            const char *name = argv[i] + 1;
            if (i + 1 >= argc) {
                fprintf(stderr, "tavrin: -%s: no value\n", name);
                goto done;
            }
            if (!set_option(&opts, name, argv[++i], 0, 1))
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
    if (get_option(&opts, "document_root") == NULL &&
        !set_option(&opts, "document_root", ".", 0, 0))
        goto done;
    /* A directory server that closes after every answer is slow for every browser. */
    if (get_option(&opts, "enable_keep_alive") == NULL &&
        !set_option(&opts, "enable_keep_alive", "yes", 0, 0))
        goto done;
    if (!check_options(&opts))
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
    if (!quiet && get_option(&opts, "access_log_file") == NULL)
        callbacks.access_line = access_line;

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
