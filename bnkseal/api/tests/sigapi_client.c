/* A C program that loads libbnksealapi.so as an application does (dlopen, the public header's
 * prototypes) and calls it as its stdin tells, one command a line, answering one line each:
 *
 *   open <name|->                        open rc=.. scec=.. ct=.. name=.. api=.. version=..
 * vendor=.. info <ct> <capacity>                  info rc=.. scec=.. length=.. lines=.. init <ct>
 * init rc=.. scec=.. card=.. efid=.. efgdo=.. keyflag=.. sign <card> <oid> <hash|-> <capacity> sign
 * rc=.. scec=.. length=.. signature=.. hash <card> <oid> <data> <iv|-> <counter|-> <capacity> hash
 * rc=.. scec=.. length=.. value=.. fini <card>, close <ct>               fini rc=.. scec=.. secret
 * <card> <changepin|changecsa|verifycsa> secret rc=.. scec=.. fbz <card> fbz rc=.. scec=.. pin=..
 * csa=.. (rc of the last call) npwrite <card> <record> <hex>         npwrite rc=.. scec=.. npread
 * <card> <record> <capacity>     npread rc=.. scec=.. length=.. record=.. dmchange <card> <hex of
 * 8>, dmread <card> dm.. rc=.. scec=.. message=.. certload <card> <type> <hex part>...  certload
 * rc=.. scec=.. certread <card> <type> <capacity>     certread rc=.. scec=.. length=..
 * certificate=.. wait <name> <timeout> <state>         wait rc=.. scec=.. state=.. cancel <name>
 * cancel rc=.. scec=..
 * auth <card> <data> <capacity>, authpad <card> <padding> <data> <capacity>
 *                                                        auth.. length=.. token=..
 * decrypt <card> <cryptogram> <capacity>                 decrypt rc=.. scec=.. length=.. plain=..
 * challenge <card>, mutinit <card>                       challenge.. rnd=..
 * mutaut <card> <data>                                   mutaut rc=.. scec=.. answer=..
 * iccinit <card> <capacity>                  iccinit rc=.. scec=.. length=.. certificate=..
 * iccaut <card> <certificate> <key reference> <rnd> <capacity>   iccaut.. rndicc=.. token=..
 * ifdaut <card> <token>                                  ifdaut rc=.. scec=..
 * pubkey <card> <type> <capacity>, keyinfo <card> <p1> <p2> <capacity>, protdata <card>
 * <capacity>                                             pubkey.. length=.. data=..
 * counter <card> <type>                                  counter rc=.. scec=.. counter=..
 * account <card>, pinstate <card> <p2>                   account.. state=..
 * reset <card>                                           reset rc=.. scec=..
 * smread|smwrite <card> <ka|any> <command>...            smread.. responses=<hex>,<hex>..
 * waitbg <name> <timeout> <state>  (a wait on a thread)  waitbg started=1
 * cancelall <name>                 (ends them, joined)   cancelall rc=.. scec=.. waits=rc/scec,..
 *
 * Byte strings are hex without blanks, "-" for none, or <count>*<hex byte> for count equal
 * bytes. The first line out is "loaded" or "load failed: <reason>".
 *   sigapi_client <path of libbnksealapi.so> */
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bnkseal/bnk_seal.h"

/* __typeof__ takes each pointer's type from the header's prototype without evaluating the function
   name, so the program needs no link against the library, and a changed prototype shows at compile
   time in the calls below. main fills these before it reads the first command. */
static __typeof__(&bnk_seal_open) p_open;
static __typeof__(&bnk_seal_close) p_close;
static __typeof__(&bnk_seal_init_signature_application) p_init;
static __typeof__(&bnk_seal_fini_signature_application) p_fini;
static __typeof__(&bnk_seal_get_info) p_info;
static __typeof__(&bnk_seal_digital_signature) p_sign;
static __typeof__(&bnk_seal_hash) p_hash;

/* Waits for a reader event on threads of their own, until a cancel ends them. */
typedef struct {
    /* Holds the reader name with its blanks restored and always ends in a zero, since the slot is
       cleared first and at most 127 characters are copied. */
    char name[128];
    int timeout;
    /* Goes in as the state given on the command line and is passed by address, so the call may
       overwrite it. */
    uint32_t state;
    int rc;
    /* Capacity of scec before the call and the length the call leaves after it. Read by main only
       after the join. */
    uint32_t lscec;
    unsigned char scec[BNK_SEAL_SCEC_SIZE];
    /* Set as the thread's last step, so main can poll for the end of the wait without blocking in
       pthread_join. It is the one field both threads may touch at the same time, hence atomic. */
    atomic_int done;
    pthread_t thread;
} BackgroundWait;
/* Slots 0 to waitCount - 1 are in use. They are static because a running thread holds a pointer
   into its slot long after the waitbg command that filled it has been answered. */
static BackgroundWait waits[4];
/* Changed and read by the main thread alone, so a plain int is enough. waitbg raises it and
   cancelall sets it back to 0 after the joins. */
static int waitCount;
/* Called by run_wait on the background threads, so it has to be set before a waitbg can start one.
   The wait command looks the same export up for itself. */
static __typeof__(&bnk_seal_wait_reader_event) p_wait;

/* Thread body of waitbg. The slot belongs to this thread from pthread_create to pthread_join, and
   the outcome stays in the slot rather than being printed, so that stdout keeps to one answer line
   a command. */
static void* run_wait(void* arg) {
    BackgroundWait* w = arg;
    w->lscec = BNK_SEAL_SCEC_SIZE;
    w->rc = p_wait(w->name, w->timeout, &w->state, &w->lscec, w->scec);
    /* Stored after rc and scec are written. A main thread that sees 1 here knows that the library
       call has returned. */
    atomic_store(&w->done, 1);
    return NULL;
}

/* Polled by cancelall. With no wait started the loop has nothing to check and the result is 1, so
   cancelall then goes straight on to an empty list. */
static int all_waits_done(void) {
    for (int i = 0; i < waitCount; ++i) {
        if (!atomic_load(&waits[i].done)) return 0;
    }
    return 1;
}

/* Looks a symbol up or ends the whole program with status 3, the status of a failed dlopen too.
   Callers therefore never test the result. The void* converts to the function pointer type of the
   variable it is assigned to, which POSIX provides for with dlsym. */
static void* find(void* lib, const char* name) {
    void* f = dlsym(lib, name);
    if (!f) {
        printf("load failed: %s missing\n", name);
        exit(3);
    }
    return f;
}

/* Prints " key=" and two digits a byte. With n = 0 the key still appears with nothing after it, so
   the field stays in the answer. */
static void put_hex(const char* key, const unsigned char* p, size_t n) {
    printf(" %s=", key);
    for (size_t i = 0; i < n; ++i) printf("%02x", p[i]);
}

/* Value of one hex digit: '7' gives 7, 'c' and 'C' give 12. Other characters give -1, which
   bytes_of does not check, so the command text has to hold proper hex digits. */
static int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* Parses a byte string into a new buffer (the caller frees it); *n its length. */
static unsigned char* bytes_of(const char* text, int* n) {
    *n = 0;
    /* "-" yields a null pointer with length 0. To hand the library an empty but non-null buffer,
       write a count of zero such as 0*00, which takes the branch below and allocates one byte. */
    if (!text || strcmp(text, "-") == 0) return NULL;
    const char* star = strchr(text, '*');
    /* The repeat form keeps long inputs short on the command line: 3*5A has count 3 and byte 5 *
       16 + 10 = 90, giving 5A 5A 5A. Exactly two digits are read after the star. */
    if (star) {
        const long count = strtol(text, NULL, 10);
        const int b = nibble(star[1]) * 16 + nibble(star[2]);
        unsigned char* out = malloc(count > 0 ? (size_t)count : 1);
        memset(out, b, (size_t)count);
        *n = (int)count;
        return out;
    }
    /* Two characters make one byte, so a last odd digit is dropped: "0A1" gives the single byte
       0A. */
    const size_t len = strlen(text) / 2;
    /* At least one byte is requested because malloc(0) may return null, which would look like the
       "-" case to the library. */
    unsigned char* out = malloc(len ? len : 1);
    for (size_t i = 0; i < len; ++i) {
        out[i] = (unsigned char)(nibble(text[2 * i]) * 16 + nibble(text[2 * i + 1]));
    }
    *n = (int)len;
    return out;
}

/* Starts an answer line with the command's word, rc and scec. The branches append their own
   fields, and the loop in main ends the line. */
static void put_result(const char* what, int rc, const unsigned char* scec, uint32_t n) {
    printf("%s rc=%d", what, rc);
    /* n is the length the library reported. It is capped at the buffer size so that a larger value
       cannot make put_hex read past the caller's array. */
    put_hex("scec", scec, n <= BNK_SEAL_SCEC_SIZE ? n : BNK_SEAL_SCEC_SIZE);
}

/* A text field of a fixed size, printed up to its first zero, blanks as '_'. */
static void put_text(const char* key, const char* field, size_t size) {
    printf(" %s=", key);
    /* The size bound comes first, so a field filled to its last byte without a zero is still read
       within its limits. Blanks become '_' to keep the value one word for whoever splits the
       answer at blanks. */
    for (size_t i = 0; i < size && field[i]; ++i) putchar(field[i] == ' ' ? '_' : field[i]);
}

/* Loads the library, resolves the basic exports, then answers commands until "quit" or the end of
   input. The exit status is 2 for a wrong argument count, 3 if the library or a symbol is not
   found, and 0 otherwise. */
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    /* RTLD_NOW resolves the library's undefined functions here, so one that is missing makes the
       load fail instead of a later call. RTLD_LOCAL keeps its symbols out of the global scope,
       which is why they are reached through dlsym on this handle. */
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        printf("load failed: %s\n", dlerror());
        return 3;
    }
    p_open = find(lib, "bnk_seal_open");
    p_close = find(lib, "bnk_seal_close");
    p_init = find(lib, "bnk_seal_init_signature_application");
    p_fini = find(lib, "bnk_seal_fini_signature_application");
    p_info = find(lib, "bnk_seal_get_info");
    p_sign = find(lib, "bnk_seal_digital_signature");
    p_hash = find(lib, "bnk_seal_hash");
    p_wait = find(lib, "bnk_seal_wait_reader_event");
    printf("loaded\n");
    /* Into a pipe stdout is fully buffered. Without this flush, and the one after each answer, a
       driver that waits for the reply before sending its next command would wait forever. */
    fflush(stdout);

    /* A command has to fit in 65535 characters with its newline, as fgets would hand over the rest
       of a longer line as a new command. At two characters a byte that limits plain hex to less
       than 32 KB, and the count*byte form avoids the limit. */
    static char line[1 << 16];
    while (fgets(line, sizeof line, stdin)) {
        char* argvs[8] = {0};
        int n = 0;
        /* strtok cuts the line in place, so the words point into line and stay valid until the
           next fgets. Words after the eighth are dropped. That leaves five for the parts of
           certload, smread and smwrite, the size of their arrays. */
        for (char* t = strtok(line, " \n"); t && n < 8; t = strtok(NULL, " \n")) argvs[n++] = t;
        /* A blank line gets no answer at all, so a driver must not wait for one. */
        if (n == 0) continue;
        const char* cmd = argvs[0];
        /* Fresh for each command: lscec goes in as the capacity of scec and comes back as the
           length used. The zeros make scec printable even where no library call took place. */
        unsigned char scec[BNK_SEAL_SCEC_SIZE] = {0};
        uint32_t lscec = BNK_SEAL_SCEC_SIZE;
        if (strcmp(cmd, "quit") == 0) break;
        if (strcmp(cmd, "open") == 0 && n == 2) {
            char name[BNK_SEAL_READER_NAME_SIZE] = {0}, api[BNK_SEAL_VERSION_SIZE],
                 version[BNK_SEAL_VERSION_SIZE], vendor[BNK_SEAL_VENDOR_SIZE];
            /* The array is zeroed and one byte is held back, so the name stays terminated however
               long the word is. "-" leaves it empty. */
            if (strcmp(argvs[1], "-") != 0) strncpy(name, argvs[1], sizeof name - 1);
            /* Commands are split at blanks, so a reader name is written with '_' in their place:
               "Reader_A_0" becomes "Reader A 0". This happens after the split, and a real
               underscore in a name cannot be expressed. */
            for (char* c = name; *c; ++c) {
                if (*c == '_') *c = ' ';
            }
            int ct = -1;
            const int rc = p_open(&ct, name, api, version, vendor, &lscec, scec);
            put_result("open", rc, scec, lscec);
            printf(" ct=%d", ct);
            /* Printed from the buffer that was passed to the call, so the answer shows what the
               library left there rather than the word that was typed. */
            put_text("name", name, sizeof name);
            put_text("api", api, sizeof api);
            put_text("version", version, sizeof version);
            put_text("vendor", vendor, sizeof vendor);
        } else if (strcmp(cmd, "info") == 0 && n == 3) {
            char info[4096];
            uint32_t length = (uint32_t)atoi(argvs[2]);
            /* The requested capacity may be smaller than the buffer, to try the library's answer
               to a short one, but never larger, as the library is told it may write that much. */
            if (length > sizeof info) length = sizeof info;
            const int rc = p_info(atoi(argvs[1]), &length, info, &lscec, scec);
            put_result("info", rc, scec, lscec);
            int lines = 0;
            /* info is not initialised, so it is read only after success. The loop stops at the
               text's terminating zero and adds 1 for each newline, so a last line without one is
               not counted. */
            if (rc == 0) {
                for (const char* c = info; *c; ++c) lines += *c == '\n';
            }
            printf(" length=%u lines=%d", length, lines);
        } else if (strcmp(cmd, "init") == 0 && n == 2) {
            int card = -1;
            /* The outputs start from recognisable fillers and are printed whatever rc is. A field
               the library left alone shows as ee bytes, and an untouched flag as keyflag=170. */
            unsigned char efid[BNK_SEAL_EF_ID_SIZE], efgdo[BNK_SEAL_EF_GDO_SIZE], flag = 0xAA;
            memset(efid, 0xEE, sizeof efid);
            memset(efgdo, 0xEE, sizeof efgdo);
            const int rc = p_init(atoi(argvs[1]), &card, efid, efgdo, &flag, &lscec, scec);
            put_result("init", rc, scec, lscec);
            printf(" card=%d", card);
            put_hex("efid", efid, sizeof efid);
            put_hex("efgdo", efgdo, sizeof efgdo);
            printf(" keyflag=%d", flag);
        } else if (strcmp(cmd, "sign") == 0 && n == 5) {
            int hashLength = 0;
            unsigned char* hash = bytes_of(argvs[3], &hashLength);
            uint32_t length = (uint32_t)atoi(argvs[4]);
            /* Allocated at exactly the capacity the library is told, so that a memory checker can
               notice a write past it. The minimum of 1 keeps the pointer non-null for a capacity
               of 0. */
            unsigned char* signature = malloc(length ? length : 1);
            const int rc =
                p_sign(atoi(argvs[1]), (int)strlen(argvs[2]), (const unsigned char*)argvs[2],
                       hashLength, hash, &length, signature, &lscec, scec);
            put_result("sign", rc, scec, lscec);
            printf(" length=%u", length);
            /* The buffer is uninitialised until a call succeeds, so its bytes are printed only
               then. The length is printed in both cases, as the call left it. */
            if (rc == 0) put_hex("signature", signature, length);
            free(hash);
            free(signature);
        } else if (strcmp(cmd, "hash") == 0 && n == 7) {
            int dataLength = 0, ivLength = 0, counterLength = 0;
            unsigned char* data = bytes_of(argvs[3], &dataLength);
            unsigned char* iv = bytes_of(argvs[4], &ivLength);
            unsigned char* counter = bytes_of(argvs[5], &counterLength);
            /* An iv of "-" is passed as null with length 0, but a counter of "-" becomes this
               zeroed block. The call takes no counter length, so counterLength goes unused and a
               given counter has to bring its full BNK_SEAL_COUNTER_SIZE bytes. */
            unsigned char noCounter[BNK_SEAL_COUNTER_SIZE] = {0};
            uint32_t length = (uint32_t)atoi(argvs[6]);
            unsigned char value[128];
            if (length > sizeof value) length = sizeof value;
            const int rc = p_hash(atoi(argvs[1]), (int)strlen(argvs[2]),
                                  (const unsigned char*)argvs[2], dataLength, data, ivLength, iv,
                                  counter ? counter : noCounter, &length, value, &lscec, scec);
            put_result("hash", rc, scec, lscec);
            printf(" length=%u", length);
            if (rc == 0) put_hex("value", value, length);
            free(data);
            free(iv);
            free(counter);
        } else if (strcmp(cmd, "fini") == 0 && n == 2) {
            const int rc = p_fini(atoi(argvs[1]), &lscec, scec);
            put_result("fini", rc, scec, lscec);
        } else if (strcmp(cmd, "close") == 0 && n == 2) {
            const int rc = p_close(atoi(argvs[1]), &lscec, scec);
            put_result("close", rc, scec, lscec);
        } else if (strcmp(cmd, "secret") == 0 && n == 3) {
            const char* which = argvs[2];
            const int card = atoi(argvs[1]);
            /* One pointer type serves the three functions, which are called with the same
               arguments. A word other than changepin or changecsa selects the verify call. As in
               most branches below, the export is looked up when its command comes, so a missing
               one ends the program only then. */
            __typeof__(&bnk_seal_verify_CSA_password) f =
                strcmp(which, "changepin") == 0   ? find(lib, "bnk_seal_change_signature_PIN")
                : strcmp(which, "changecsa") == 0 ? find(lib, "bnk_seal_change_CSA_password")
                                                  : find(lib, "bnk_seal_verify_CSA_password");
            const int rc = f(card, &lscec, scec);
            put_result("secret", rc, scec, lscec);
        } else if (strcmp(cmd, "fbz") == 0 && n == 2) {
            __typeof__(&bnk_seal_get_fbz_signature_pin) pin =
                find(lib, "bnk_seal_get_fbz_signature_pin");
            __typeof__(&bnk_seal_get_fbz_csa_password) csa =
                find(lib, "bnk_seal_get_fbz_csa_password");
            /* 0xEE prints as 238 and marks a value that was not delivered. If the first call fails
               the second is skipped, so csa=238 is then expected. */
            unsigned char a = 0xEE, b = 0xEE;
            int rc = pin(atoi(argvs[1]), &a, &lscec, scec);
            if (rc == 0) rc = csa(atoi(argvs[1]), &b, &lscec, scec);
            put_result("fbz", rc, scec, lscec);
            printf(" pin=%d csa=%d", a, b);
        } else if (strcmp(cmd, "npwrite") == 0 && n == 4) {
            __typeof__(&bnk_seal_write_notepad) f = find(lib, "bnk_seal_write_notepad");
            int length = 0;
            unsigned char* record = bytes_of(argvs[3], &length);
            /* The record number is decimal and may be any integer, since it is passed on unchecked
               for the library to judge. */
            const int rc = f(atoi(argvs[1]), atoi(argvs[2]), length, record, &lscec, scec);
            put_result("npwrite", rc, scec, lscec);
            free(record);
        } else if (strcmp(cmd, "npread") == 0 && n == 4) {
            __typeof__(&bnk_seal_read_notepad) f = find(lib, "bnk_seal_read_notepad");
            unsigned char record[256];
            uint32_t length = (uint32_t)atoi(argvs[3]);
            if (length > sizeof record) length = sizeof record;
            const int rc = f(atoi(argvs[1]), atoi(argvs[2]), &length, record, &lscec, scec);
            put_result("npread", rc, scec, lscec);
            printf(" length=%u", length);
            if (rc == 0) put_hex("record", record, length);
        } else if ((strcmp(cmd, "dmchange") == 0 && n == 3) ||
                   (strcmp(cmd, "dmread") == 0 && n == 2)) {
            /* Always eight bytes for the library: a shorter text is filled up with zeros and a
               longer one is cut. For dmchange the answer echoes these bytes, for dmread it shows
               what the call stored in them. */
            unsigned char message[8] = {0};
            int rc;
            /* The condition above admits three words only for dmchange and two only for dmread, so
               the word count alone tells them apart. */
            if (n == 3) {
                __typeof__(&bnk_seal_change_display_message) f =
                    find(lib, "bnk_seal_change_display_message");
                int length = 0;
                unsigned char* given = bytes_of(argvs[2], &length);
                memcpy(message, given, length < 8 ? (size_t)length : 8);
                free(given);
                rc = f(atoi(argvs[1]), message, &lscec, scec);
            } else {
                __typeof__(&bnk_seal_read_display_message) f =
                    find(lib, "bnk_seal_read_display_message");
                rc = f(atoi(argvs[1]), message, &lscec, scec);
            }
            put_result(cmd, rc, scec, lscec);
            put_hex("message", message, sizeof message);
        } else if (strcmp(cmd, "certload") == 0 && n >= 4) {
            __typeof__(&bnk_seal_load_certificate) f = find(lib, "bnk_seal_load_certificate");
            BnkSealCommand parts[5];
            unsigned char* data[5] = {0};
            uint32_t count = 0;
            /* The parts point at the buffers kept in data, which must outlive the call and are
               freed after it. count ends as the number of parts given, between 1 and 5. */
            for (int i = 3; i < n && count < 5; ++i, ++count) {
                int length = 0;
                data[count] = bytes_of(argvs[i], &length);
                parts[count].length = (uint32_t)length;
                parts[count].command = data[count];
            }
            const int rc =
                f(atoi(argvs[1]), (int)strtol(argvs[2], NULL, 16), count, parts, &lscec, scec);
            put_result("certload", rc, scec, lscec);
            for (uint32_t i = 0; i < count; ++i) free(data[i]);
        } else if (strcmp(cmd, "certread") == 0 && n == 4) {
            __typeof__(&bnk_seal_read_certificate) f = find(lib, "bnk_seal_read_certificate");
            /* Static, so it still holds the bytes of an earlier certread. Printing only on success
               keeps those from showing up as the answer to a failed call. */
            static unsigned char certificate[4096];
            uint32_t length = (uint32_t)atoi(argvs[3]);
            if (length > sizeof certificate) length = sizeof certificate;
            const int rc = f(atoi(argvs[1]), (int)strtol(argvs[2], NULL, 16), &length, certificate,
                             &lscec, scec);
            put_result("certread", rc, scec, lscec);
            printf(" length=%u", length);
            if (rc == 0) put_hex("certificate", certificate, length);
        } else if (strcmp(cmd, "wait") == 0 && n == 4) {
            __typeof__(&bnk_seal_wait_reader_event) f = find(lib, "bnk_seal_wait_reader_event");
            for (char* c = argvs[1]; *c; ++c) {
                if (*c == '_') *c = ' ';
            }
            /* The state is passed by address and printed whatever rc is, so after a call that
               leaves it alone the answer repeats the state given. This wait runs on the main
               thread, and no further command is read until it returns. */
            uint32_t state = (uint32_t)atoi(argvs[3]);
            const int rc = f(argvs[1], atoi(argvs[2]), &state, &lscec, scec);
            put_result("wait", rc, scec, lscec);
            printf(" state=%u", state);
        } else if (strcmp(cmd, "cancel") == 0 && n == 2) {
            __typeof__(&bnk_seal_cancel_wait_reader_event) f =
                find(lib, "bnk_seal_cancel_wait_reader_event");
            for (char* c = argvs[1]; *c; ++c) {
                if (*c == '_') *c = ' ';
            }
            const int rc = f(argvs[1], &lscec, scec);
            put_result("cancel", rc, scec, lscec);
        } else if (strcmp(cmd, "waitbg") == 0 && n == 4 && waitCount < 4) {
            /* waitbg <name> <timeout> <state>: a wait on a thread of its own. */
            BackgroundWait* w = &waits[waitCount++];
            /* Clears the results and the done flag that an earlier use of the slot left behind.
               With an old flag of 1, all_waits_done would count the new wait as finished. */
            memset(w, 0, sizeof *w);
            strncpy(w->name, argvs[1], sizeof w->name - 1);
            for (char* c = w->name; *c; ++c) {
                if (*c == '_') *c = ' ';
            }
            w->timeout = atoi(argvs[2]);
            w->state = (uint32_t)atoi(argvs[3]);
            /* The slot has to be complete by now, since the thread reads it at once. The answer
               says only that the thread started, and the wait's own result is printed by
               cancelall. */
            const int started = pthread_create(&w->thread, NULL, run_wait, w) == 0;
            printf("waitbg started=%d", started);
        } else if (strcmp(cmd, "cancelall") == 0 && n == 2) {
            /* cancelall <name>: one cancel for the waits on their threads; a wait that had not
             * begun to wait yet when it came is ended by a further cancel, as a caller would. */
            __typeof__(&bnk_seal_cancel_wait_reader_event) f =
                find(lib, "bnk_seal_cancel_wait_reader_event");
            for (char* c = argvs[1]; *c; ++c) {
                if (*c == '_') *c = ' ';
            }
            const int rc = f(argvs[1], &lscec, scec);
            /* The rc and scec reported are those of this first cancel. Further cancels write to
               variables of their own and their results are dropped. */
            put_result(cmd, rc, scec, lscec);
            /* Up to 200 rounds of 50 ms, about 10 seconds. The flags are checked again after each
               pause, so a further cancel is sent only while a wait was still running at that
               check. */
            for (int i = 0; i < 200 && !all_waits_done(); ++i) {
                struct timespec pause = {0, 50 * 1000 * 1000};
                nanosleep(&pause, NULL);
                if (!all_waits_done()) {
                    uint32_t again = BNK_SEAL_SCEC_SIZE;
                    unsigned char ignored[BNK_SEAL_SCEC_SIZE];
                    f(argvs[1], &again, ignored);
                }
            }
            printf(" waits=");
            for (int i = 0; i < waitCount; ++i) {
                /* Blocks until the thread has ended, even beyond the 10 seconds above. Only after
                   the join are rc, lscec and scec read, when the thread can no longer write them. */
                pthread_join(waits[i].thread, NULL);
                /* One entry a wait, in the order they were started: rc in decimal, a slash, scec
                   in hex. Two waits that end with rc 0 and two zero bytes give "0/0000,0/0000". */
                printf("%s%d/", i ? "," : "", waits[i].rc);
                for (uint32_t b = 0; b < waits[i].lscec && b < BNK_SEAL_SCEC_SIZE; ++b) {
                    printf("%02x", waits[i].scec[b]);
                }
            }
            /* Frees the slots for new waitbg commands, which is right only because the threads
               that used them have been joined. */
            waitCount = 0;
        } else if ((strcmp(cmd, "auth") == 0 && n == 4) ||
                   (strcmp(cmd, "authpad") == 0 && n == 5)) {
            /* authpad has the padding as an extra word in third place, which moves data and
               capacity one place on: data is word 2 for auth and word 3 for authpad. */
            const int padded = n == 5;
            int length = 0;
            unsigned char* data = bytes_of(argvs[padded ? 3 : 2], &length);
            /* Goes in as the room in token and comes back as the length, which is why it is
               printed as length and bounds the hex output. */
            uint32_t capacity = (uint32_t)atoi(argvs[padded ? 4 : 3]);
            unsigned char* token = malloc(capacity ? capacity : 1);
            int rc;
            if (padded) {
                __typeof__(&bnk_seal_cs_authentication_selPad) f =
                    find(lib, "bnk_seal_cs_authentication_selPad");
                rc = f(atoi(argvs[1]), (int)strtol(argvs[2], NULL, 16), length, data, &capacity,
                       token, &lscec, scec);
            } else {
                __typeof__(&bnk_seal_cs_authentication) f = find(lib, "bnk_seal_cs_authentication");
                rc = f(atoi(argvs[1]), length, data, &capacity, token, &lscec, scec);
            }
            put_result(cmd, rc, scec, lscec);
            printf(" length=%u", capacity);
            if (rc == 0) put_hex("token", token, capacity);
            free(data);
            free(token);
        } else if (strcmp(cmd, "decrypt") == 0 && n == 4) {
            __typeof__(&bnk_seal_decrypt) f = find(lib, "bnk_seal_decrypt");
            int length = 0;
            unsigned char* cryptogram = bytes_of(argvs[2], &length);
            uint32_t capacity = (uint32_t)atoi(argvs[3]);
            unsigned char* plain = malloc(capacity ? capacity : 1);
            const int rc =
                f(atoi(argvs[1]), (uint32_t)length, cryptogram, &capacity, plain, &lscec, scec);
            put_result(cmd, rc, scec, lscec);
            printf(" length=%u", capacity);
            if (rc == 0) put_hex("plain", plain, capacity);
            free(cryptogram);
            free(plain);
        } else if ((strcmp(cmd, "challenge") == 0 || strcmp(cmd, "mutinit") == 0) && n == 2) {
            __typeof__(&bnk_seal_get_challenge) f =
                find(lib, cmd[0] == 'c' ? "bnk_seal_get_challenge" : "bnk_seal_mutual_aut_init");
            unsigned char rnd[8] = {0};
            const int rc = f(atoi(argvs[1]), rnd, &lscec, scec);
            put_result(cmd, rc, scec, lscec);
            put_hex("rnd", rnd, sizeof rnd);
        } else if (strcmp(cmd, "mutaut") == 0 && n == 3) {
            __typeof__(&bnk_seal_mutual_aut) f = find(lib, "bnk_seal_mutual_aut");
            int length = 0;
            unsigned char* data = bytes_of(argvs[2], &length);
            /* The call has no length for its answer, and this code takes it to be as long as the
               data. The extra byte avoids a zero-sized allocation, and the zeros let the answer be
               printed even after a failure. */
            unsigned char* answer = calloc((size_t)length + 1, 1);
            const int rc = f(atoi(argvs[1]), length, data, answer, &lscec, scec);
            put_result(cmd, rc, scec, lscec);
            put_hex("answer", answer, (size_t)length);
            free(data);
            free(answer);
        } else if (strcmp(cmd, "iccinit") == 0 && n == 3) {
            __typeof__(&bnk_seal_icc_ifd_init) f = find(lib, "bnk_seal_icc_ifd_init");
            static unsigned char certificate[4096];
            uint32_t length = (uint32_t)atoi(argvs[2]);
            if (length > sizeof certificate) length = sizeof certificate;
            const int rc = f(atoi(argvs[1]), &length, certificate, &lscec, scec);
            put_result(cmd, rc, scec, lscec);
            printf(" length=%u", length);
            if (rc == 0) put_hex("certificate", certificate, length);
        } else if (strcmp(cmd, "iccaut") == 0 && n == 6) {
            __typeof__(&bnk_seal_icc_aut) f = find(lib, "bnk_seal_icc_aut");
            /* Only the certificate's length reaches the library. keyLength and rndLength exist
               because bytes_of needs somewhere to store them, so key reference and random number
               must be given in the full size the function reads. */
            int length = 0, keyLength = 0, rndLength = 0;
            unsigned char* certificate = bytes_of(argvs[2], &length);
            unsigned char* key = bytes_of(argvs[3], &keyLength);
            unsigned char* rnd = bytes_of(argvs[4], &rndLength);
            unsigned char rndIcc[8] = {0};
            uint32_t capacity = (uint32_t)atoi(argvs[5]);
            unsigned char* token = malloc(capacity ? capacity : 1);
            const int rc = f(atoi(argvs[1]), length, certificate, key, rnd, rndIcc, &capacity,
                             token, &lscec, scec);
            put_result(cmd, rc, scec, lscec);
            /* Printed whatever rc is, so eight zero bytes mean that the call stored nothing. The
               token, in uninitialised memory, waits for success. */
            put_hex("rndicc", rndIcc, sizeof rndIcc);
            printf(" length=%u", capacity);
            if (rc == 0) put_hex("token", token, capacity);
            free(certificate);
            free(key);
            free(rnd);
            free(token);
        } else if (strcmp(cmd, "ifdaut") == 0 && n == 3) {
            __typeof__(&bnk_seal_ifd_aut) f = find(lib, "bnk_seal_ifd_aut");
            int length = 0;
            unsigned char* token = bytes_of(argvs[2], &length);
            const int rc = f(atoi(argvs[1]), length, token, &lscec, scec);
            put_result(cmd, rc, scec, lscec);
            free(token);
        } else if ((strcmp(cmd, "pubkey") == 0 || strcmp(cmd, "keyinfo") == 0 ||
                    strcmp(cmd, "protdata") == 0) &&
                   n >= 3) {
            static unsigned char out[4096];
            /* The three commands differ in their number of words but share the capacity as the
               last one, hence n - 1. */
            uint32_t length = (uint32_t)atoi(argvs[n - 1]);
            if (length > sizeof out) length = sizeof out;
            /* Stays -1 if the word count does not fit the command. "pubkey 1 100" has three words
               instead of four, so no call is made and the answer is rc=-1 with an scec of zeros
               and length=100. */
            int rc = -1;
            if (strcmp(cmd, "pubkey") == 0 && n == 4) {
                __typeof__(&bnk_seal_read_public_key) f = find(lib, "bnk_seal_read_public_key");
                rc = f(atoi(argvs[1]), atoi(argvs[2]), &length, out, &lscec, scec);
            } else if (strcmp(cmd, "keyinfo") == 0 && n == 5) {
                __typeof__(&bnk_seal_get_key_info) f = find(lib, "bnk_seal_get_key_info");
                /* The two parameters are hex, unlike the key type of pubkey, which is decimal. */
                rc = f(atoi(argvs[1]), (int)strtol(argvs[2], NULL, 16),
                       (int)strtol(argvs[3], NULL, 16), &length, out, &lscec, scec);
            } else if (strcmp(cmd, "protdata") == 0 && n == 3) {
                __typeof__(&bnk_seal_get_prot_data) f = find(lib, "bnk_seal_get_prot_data");
                rc = f(atoi(argvs[1]), &length, out, &lscec, scec);
            }
            put_result(cmd, rc, scec, lscec);
            printf(" length=%u", length);
            if (rc == 0) put_hex("data", out, length);
        } else if (strcmp(cmd, "counter") == 0 && n == 3) {
            __typeof__(&bnk_seal_read_key_usage_counter) f =
                find(lib, "bnk_seal_read_key_usage_counter");
            /* A filler that prints as 4008636142, to tell a counter that was not stored from a
               real count of 0. */
            uint32_t counter = 0xEEEEEEEE;
            const int rc = f(atoi(argvs[1]), atoi(argvs[2]), &counter, &lscec, scec);
            put_result(cmd, rc, scec, lscec);
            printf(" counter=%u", counter);
        } else if ((strcmp(cmd, "account") == 0 && n == 2) ||
                   (strcmp(cmd, "pinstate") == 0 && n == 3)) {
            /* Prints as 238 if the call stores nothing, so a failure cannot be mistaken for a
               state of 0 or 1. */
            unsigned char state = 0xEE;
            int rc;
            if (n == 2) {
                __typeof__(&bnk_seal_card_account_connected) f =
                    find(lib, "bnk_seal_card_account_connected");
                rc = f(atoi(argvs[1]), &state, &lscec, scec);
            } else {
                __typeof__(&bnk_seal_get_PIN_change_state) f =
                    find(lib, "bnk_seal_get_PIN_change_state");
                rc = f(atoi(argvs[1]), (int)strtol(argvs[2], NULL, 16), &state, &lscec, scec);
            }
            put_result(cmd, rc, scec, lscec);
            printf(" state=%d", state);
        } else if (strcmp(cmd, "reset") == 0 && n == 2) {
            __typeof__(&bnk_seal_reset_signature_card) f =
                find(lib, "bnk_seal_reset_signature_card");
            const int rc = f(atoi(argvs[1]), &lscec, scec);
            put_result(cmd, rc, scec, lscec);
        } else if ((strcmp(cmd, "smread") == 0 || strcmp(cmd, "smwrite") == 0) && n >= 4) {
            /* smread|smwrite <card> <ka|any> <hex command>... */
            const int ka = strcmp(argvs[2], "ka") == 0;
            BnkSealCommand commands[5];
            unsigned char* data[5] = {0};
            static BnkSealResponse responses[5];
            uint32_t count = 0;
            for (int i = 3; i < n && count < 5; ++i, ++count) {
                int length = 0;
                data[count] = bytes_of(argvs[i], &length);
                commands[count].length = (uint32_t)length;
                commands[count].command = data[count];
            }
            /* The array is static and keeps the responses of the previous command. Clearing it
               sets the lengths to 0, so an entry the library does not fill prints as "-" instead
               of old data. */
            memset(responses, 0, sizeof responses);
            int rc;
            /* The third letter separates the two: 'r' in "smread", 'w' in "smwrite". Only the read
               call takes the responses array. */
            if (cmd[2] == 'r') {
                __typeof__(&bnk_seal_read_secure_messaging) f = find(
                    lib, ka ? "bnk_seal_read_public_key_ka" : "bnk_seal_read_secure_messaging");
                rc = f(atoi(argvs[1]), count, commands, responses, &lscec, scec);
            } else {
                __typeof__(&bnk_seal_write_secure_messaging) f = find(
                    lib, ka ? "bnk_seal_write_public_key_ka" : "bnk_seal_write_secure_messaging");
                rc = f(atoi(argvs[1]), count, commands, &lscec, scec);
            }
            put_result(cmd, rc, scec, lscec);
            if (cmd[2] == 'r') {
                printf(" responses=");
                /* Prints one response fewer than there were commands: three commands give two
                   entries, and a single command leaves the list empty. The entries appear whatever
                   rc is. */
                for (uint32_t i = 0; i + 1 < count; ++i) {
                    if (i > 0) putchar(',');
                    /* The second bound caps the output at 256 bytes a response, whatever length
                       the library reported. */
                    for (uint32_t b = 0; b < responses[i].length && b < 256; ++b) {
                        printf("%02x", responses[i].data[b]);
                    }
                    if (responses[i].length == 0) putchar('-');
                }
            }
            for (uint32_t i = 0; i < count; ++i) free(data[i]);
        } else {
            /* Also reached by a known command with the wrong number of words, since the conditions
               above test both. It still answers one line, so the driver stays in step. */
            printf("unknown %s", cmd);
        }
        printf("\n");
        fflush(stdout);
    }
    /* Background waits run inside the library, so a driver that used waitbg has to send cancelall
       before "quit" or the end of input. The line printed next shows that the unload itself
       returned. */
    dlclose(lib);
    printf("unloaded\n");
    fflush(stdout);
    return 0;
}
