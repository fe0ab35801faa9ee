// The native methods of bnkseal.JBnkSeal: each copies the Java arguments, calls one bnk_seal_*
// function and hands the outputs to the object's setters in a fixed order.
//
// Every setter of a method is looked up before the call, so a class that lacks one gets
// NoSuchMethodError pending and nothing reaches the card. A setter that throws leaves its
// exception pending and the later ones are skipped. Inputs shorter than what the function reads
// (or null) are refused with 3 / 00 02 before any call; output buffers start zeroed, and a
// variable output that the call did not fill, or that did not fit, arrives empty.
#include <jni.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bnkseal/bnk_seal.h"
#include "bnkseal_JBnkSeal.h"
#include "reader/SessionServices.h"
#include "reader/TraceLog.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The same value stands for a failed setter lookup, a C++ exception caught in guarded, a refused
// input and the too-small-buffer answer that isRetry recognises. The return value alone therefore
// does not tell these apart; the error bytes or a pending Java exception do.
constexpr int kRefused = 3;
// This is a lower bound for an input. The counter goes to bnk_seal_hash as a bare pointer with no
// length beside it, so the check against this value is what keeps the function inside the copied
// array.
constexpr std::size_t kCounterSize = 8;
// Used in both directions: as the least length of a random number passed in, and as the exact size
// of the random outputs delivered to Java.
constexpr std::size_t kRandomSize = 8;
constexpr std::size_t kDisplaySize = 8;
constexpr std::size_t kKeyReferenceSize = 12;
// Both the number of input bytes handed to bnk_seal_mutual_aut and the size of the token buffer it
// fills.
constexpr std::size_t kMutualAutSize = 72;
// Typed as the 32-bit length that the functions take by pointer, because it serves both as the
// buffer size and as the starting value of that length.
constexpr std::uint32_t kBigBuffer = 3072;

// Each value is an index into kSetters and into the lookup cache of Native, so a new setter needs
// its row at the same position in the table. PINChangeState has to stay last, since the size check
// below counts from it.
enum Setter {
    ErrorCode,
    CardReader,
    ReaderName,
    ApiVersion,
    ReaderVersion,
    VendorString,
    Card,
    EfId,
    EfGdo,
    KeyFlag,
    Info,
    Signature,
    Hash,
    Plaintext,
    Challenge,
    Certificate,
    CertificateReference,
    DisplayMessage,
    KeyUsageCounter,
    Keydata,
    Notepad,
    RndResetCSA,
    IccAutToken,
    RndIfdAut,
    SetSecuredKeyData,
    AppendSecuredKeyData,
    SetSecuredData,
    AppendSecuredData,
    FbzSignaturePin,
    FbzCsaPassword,
    AccountConnected,
    ProtData,
    ReaderEvent,
    KeyInfo,
    InitInfo,
    Rnd0,
    AutTokenIcc,
    PINChangeState
};

// GetMethodID matches both strings exactly. The signature also fixes which delivery method fits:
// ([B)V goes with bytes, (I)V with integer, (J)V with counter and the String form with text.
struct SetterDef {
    const char* name;
    const char* signature;
};

// In the order of the Setter enumeration.
constexpr SetterDef kSetters[] = {
    {"setErrorCode", "([B)V"},
    {"setCardReader", "(I)V"},
    {"setReaderName", "(Ljava/lang/String;)V"},
    {"setApiVersion", "(Ljava/lang/String;)V"},
    {"setReaderVersion", "(Ljava/lang/String;)V"},
    {"setVendorString", "(Ljava/lang/String;)V"},
    {"setCard", "(I)V"},
    {"setEfId", "([B)V"},
    {"setEfGdo", "([B)V"},
    {"setKeyFlag", "(I)V"},
    {"setInfo", "(Ljava/lang/String;)V"},
    {"setSignature", "([B)V"},
    {"setHash", "([B)V"},
    {"setPlaintext", "([B)V"},
    {"setChallenge", "([B)V"},
    {"setCertificate", "([B)V"},
    {"setCertificateReference", "([B)V"},
    {"setDisplayMessage", "([B)V"},
    {"setKeyUsageCounter", "(J)V"},
    {"setKeydata", "([B)V"},
    {"setNotepad", "([B)V"},
    {"setRndResetCSA", "([B)V"},
    {"setIccAutToken", "([B)V"},
    {"setRndIfdAut", "([B)V"},
    {"setSecuredKeyData", "([B)V"},
    {"appendSecuredKeyData", "([B)V"},
    {"setSecuredData", "([B)V"},
    {"appendSecuredData", "([B)V"},
    {"setFbzSignaturePin", "(I)V"},
    {"setFbzCsaPassword", "(I)V"},
    {"setAccountConnected", "(I)V"},
    {"setProtData", "([B)V"},
    {"setReaderEvent", "(J)V"},
    {"setKeyInfo", "([B)V"},
    {"setInitInfo", "([B)V"},
    {"setRnd_0", "([B)V"},
    {"setAutTokenIcc", "([B)V"},
    {"setPINChangeState", "(I)V"},
};
// With PINChangeState at 37 the table must have 38 rows. This catches a missing or surplus row but
// not two swapped ones: most rows share ([B)V, so a swap would compile and hand the bytes to the
// wrong setter.
static_assert(std::size(kSetters) == PINChangeState + 1, "one row per setter");

// One native call: the looked-up setters, the error buffer and the delivery in order.
class Native {
  public:
    // Copies the braced list into a vector so that fixed lists and the computed list of
    // responsesOut go through the same lookup.
    Native(JNIEnv* env, jobject self, std::initializer_list<Setter> setters)
        : Native(env, self, std::vector<Setter>(setters)) {}
    // The list is also the delivery script. Each later call of bytes, variable, error, integer,
    // counter or text takes the next entry, so a method must make these calls in the order and
    // with the types of its list.
    Native(JNIEnv* env, jobject self, const std::vector<Setter>& setters)
        : m_env(env), m_self(self) {
        jclass cls = env->GetObjectClass(self);
        if (!cls) {
            m_ok = false;
            return;
        }
        // Each setter once: a long response list repeats one.
        std::array<jmethodID, std::size(kSetters)> found{};
        // A null entry in `found` means not looked up yet. For the list first, further, further,
        // ErrorCode this makes three lookups, while m_methods still gets four entries.
        for (Setter s : setters) {
            if (!found[s]) {
                found[s] = env->GetMethodID(cls, kSetters[s].name, kSetters[s].signature);
                // A failed lookup leaves a Java exception pending, and further lookups are not
                // allowed in that state, so the loop stops at the first failure.
                if (!found[s] || env->ExceptionCheck()) {
                    m_ok = false;
                    break;
                }
            }
            m_methods.push_back(found[s]);
        }
        // Deleting a local reference is permitted even with an exception pending. The method IDs
        // stay usable without it, because `self` keeps its class loaded.
        env->DeleteLocalRef(cls);
    }

    // Right after construction this says whether every setter was found. The native methods test
    // it at that point and return before touching the card; later it turns false when a delivery
    // fails, which the delivery methods check for themselves.
    bool ok() const { return m_ok; }
    JNIEnv* env() const { return m_env; }
    // Capacity on the way in and number of error bytes on the way out. Whoever calls a function a
    // second time with the same Native must set it back to BNK_SEAL_SCEC_SIZE first.
    std::uint32_t* lengthScec() { return &m_lengthScec; }
    unsigned char* scec() { return m_scec; }

    // A refusal of ours before the call: the error bytes 00 02.
    int refuse() {
        // The second byte differs from the 00 01 that isRetry looks for, so a refusal is never
        // mistaken for a buffer that was too small.
        m_scec[0] = 0x00;
        m_scec[1] = 0x02;
        m_lengthScec = 2;
        // Returned so that a caller can write `return n.refuse()` or assign it to its result. It
        // delivers nothing by itself: the outputs and the error bytes still have to be handed over
        // afterwards.
        return kRefused;
    }

    // Zero bytes give an empty Java array, not null, so the setter is called in that case too.
    // With n = 0 `data` may be null.
    void bytes(const unsigned char* data, std::size_t n) {
        if (!next()) return;
        jbyteArray array = m_env->NewByteArray(static_cast<jsize>(n));
        // A null array means that the JVM could not allocate it and an exception is pending;
        // clearing m_ok makes the remaining deliveries do nothing.
        if (!array) {
            m_ok = false;
            return;
        }
        if (n)
            m_env->SetByteArrayRegion(array, 0, static_cast<jsize>(n),
                                      reinterpret_cast<const jbyte*>(data));
        call(array);
        // Released at once because responsesOut can deliver a long list in one native call, and
        // local references would otherwise pile up until it returns.
        m_env->DeleteLocalRef(array);
    }
    void bytes(const Bytes& b) { bytes(b.data(), b.size()); }
    // A variable output: its bytes when the call filled it (result 0, length within capacity).
    void variable(int rc, const Bytes& buffer, std::uint32_t length) {
        // The length is checked as well as the result because it comes from the called function.
        // With a 64-byte buffer and a reported length of 80 the setter gets an empty array, and
        // nothing past the buffer is read.
        if (rc == 0 && length <= buffer.size()) {
            bytes(buffer.data(), length);
        } else {
            // The setter is still called, which keeps the next delivery lined up with the next
            // entry of the list.
            bytes(nullptr, 0);
        }
    }
    // The reported count is capped at the size of the buffer, so a larger value cannot make the
    // copy run past m_scec.
    void error() { bytes(m_scec, std::min<std::size_t>(m_lengthScec, sizeof m_scec)); }
    void integer(jint value) {
        if (next()) callValue(value);
    }
    // Widened from unsigned, so 0xFFFFFFFF arrives in Java as 4294967295 and not as -1. The jlong
    // type is required by the (J)V signature, because CallVoidMethod is variadic and converts
    // nothing to match it.
    void counter(std::uint32_t value) {
        if (next()) callValue(static_cast<jlong>(value));
    }
    // A text of at most `most` bytes, ended by its first zero byte, decoded as UTF-8.
    void text(const char* field, std::size_t most) {
        if (!next()) return;
        // If there is no zero byte within `most`, find returns the end of the range and the whole
        // field is taken, so the field need not be terminated.
        const std::size_t n =
            static_cast<std::size_t>(std::find(field, field + most, '\0') - field);
        jstring s = utf8String(field, n);
        if (!s) {
            m_ok = false;
            return;
        }
        call(s);
        m_env->DeleteLocalRef(s);
    }

  private:
    // Moves to the next setter of the list, or returns false once a lookup or delivery has failed
    // or the list is used up. Every delivery starts here, which is how one exception silences all
    // that follow.
    bool next() {
        if (!m_ok || m_at >= m_methods.size()) return false;
        m_current = m_methods[m_at++];
        return true;
    }
    void call(jobject value) {
        // Runs Java code, which may throw. The exception is left pending for the Java caller, and
        // the flag prevents another setter from being called on top of it.
        m_env->CallVoidMethod(m_self, m_current, value);
        if (m_env->ExceptionCheck()) m_ok = false;
    }
    // T reaches a variadic JNI call unconverted, so it has to be exactly jint for an (I)V setter
    // and jlong for a (J)V one.
    template <typename T>
    void callValue(T value) {
        m_env->CallVoidMethod(m_self, m_current, value);
        if (m_env->ExceptionCheck()) m_ok = false;
    }
    // Through new String(bytes, UTF_8): NewStringUTF takes only modified UTF-8 and a card's or
    // reader's bytes may be anything.
    jstring utf8String(const char* data, std::size_t n) {
        jclass charsets = m_env->FindClass("java/nio/charset/StandardCharsets");
        if (!charsets) return nullptr;
        jfieldID utf8Field =
            m_env->GetStaticFieldID(charsets, "UTF_8", "Ljava/nio/charset/Charset;");
        jobject utf8 = utf8Field ? m_env->GetStaticObjectField(charsets, utf8Field) : nullptr;
        m_env->DeleteLocalRef(charsets);
        jclass stringClass = m_env->FindClass("java/lang/String");
        jmethodID make = stringClass ? m_env->GetMethodID(stringClass, "<init>",
                                                          "([BLjava/nio/charset/Charset;)V")
                                     : nullptr;
        jbyteArray array = m_env->NewByteArray(static_cast<jsize>(n));
        jstring result = nullptr;
        if (utf8 && make && array) {
            if (n)
                m_env->SetByteArrayRegion(array, 0, static_cast<jsize>(n),
                                          reinterpret_cast<const jbyte*>(data));
            // This String constructor puts the replacement character in place of malformed
            // sequences instead of failing, so odd bytes from a reader still give a text.
            result = static_cast<jstring>(m_env->NewObject(stringClass, make, array, utf8));
        }
        if (array) m_env->DeleteLocalRef(array);
        if (stringClass) m_env->DeleteLocalRef(stringClass);
        if (utf8) m_env->DeleteLocalRef(utf8);
        // A null result tells text() to stop the deliveries; the exception behind it stays
        // pending.
        return m_env->ExceptionCheck() ? nullptr : result;
    }

    // Valid on the current thread and for the current native call, which is why a Native lives on
    // the stack of one method and is not kept.
    JNIEnv* m_env;
    jobject m_self;
    // One entry per delivery, repeats included, in the order in which the setters will be called.
    std::vector<jmethodID> m_methods;
    std::size_t m_at = 0;
    jmethodID m_current = nullptr;
    // Changes from true to false and never back within one Native.
    bool m_ok = true;
    // Starts as the capacity, so it can be passed to the first call as it is.
    std::uint32_t m_lengthScec = BNK_SEAL_SCEC_SIZE;
    unsigned char m_scec[BNK_SEAL_SCEC_SIZE] = {};
};

// A Java byte[] input, copied; null is refused.
struct ArrayIn {
    // Null leaves `valid` false, while an empty array is valid with length 0. The methods refuse
    // the former and pass the latter on.
    ArrayIn(JNIEnv* env, jbyteArray array) {
        if (!array) return;
        valid = true;
        // The bytes are copied out, so nothing in the Java array is pinned or referenced while the
        // card works, and later changes by Java code do not reach the call.
        bytes.resize(static_cast<std::size_t>(env->GetArrayLength(array)));
        if (!bytes.empty())
            env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                                    reinterpret_cast<jbyte*>(bytes.data()));
    }
    int length() const { return static_cast<int>(bytes.size()); }
    // An empty input goes out as a null pointer together with length 0. Functions that take the
    // pointer without a length need a size check first, as for the counter in hash.
    const unsigned char* data() const { return bytes.empty() ? nullptr : bytes.data(); }
    bool valid = false;
    Bytes bytes;
};

// A Java String input as its modified-UTF-8 bytes, zero-terminated; null is refused.
struct TextIn {
    TextIn(JNIEnv* env, jstring s) {
        if (!s) return;
        const char* chars = env->GetStringUTFChars(s, nullptr);
        // Null here means that the JVM could not provide the characters. `valid` stays false and
        // the methods treat it like a null string.
        if (!chars) return;
        valid = true;
        // Copying up to the first zero byte loses nothing: modified UTF-8 writes the character
        // U+0000 as two non-zero bytes.
        text = chars;
        env->ReleaseStringUTFChars(s, chars);
    }
    bool valid = false;
    std::string text;
};

// A byte[][] input as one command element per inner array; null (outer or inner) is refused.
struct CommandsIn {
    // Works in two passes: first every inner array is copied, then the elements are built with
    // pointers into those copies. `valid` is set at the very end, so an early return leaves the
    // whole input refused.
    CommandsIn(JNIEnv* env, jobjectArray lists) {
        if (!lists) return;
        const jsize n = env->GetArrayLength(lists);
        copies.reserve(static_cast<std::size_t>(n));
        for (jsize i = 0; i < n; ++i) {
            auto inner = static_cast<jbyteArray>(env->GetObjectArrayElement(lists, i));
            ArrayIn copy(env, inner);
            // Dropped in every round so that a long outer array does not use up the local
            // references of the call.
            if (inner) env->DeleteLocalRef(inner);
            // One null inner array refuses the whole list; the copies made so far are simply not
            // used.
            if (!copy.valid) return;
            copies.push_back(std::move(copy.bytes));
        }
        // Run after all copies are in place, because each element points into the storage of its
        // copy. `copies` must not be changed after this, and the object has to outlive the call
        // that reads `commands`.
        for (const Bytes& c : copies) {
            commands.push_back(
                {static_cast<std::uint32_t>(c.size()), c.empty() ? nullptr : c.data()});
        }
        // An outer array without elements also gets here and is valid with count 0. responsesOut
        // refuses that case itself; commandsIn and loadCertificate pass it on.
        valid = true;
    }
    std::uint32_t count() const { return static_cast<std::uint32_t>(commands.size()); }
    bool valid = false;
    std::vector<Bytes> copies;
    std::vector<BnkSealCommand> commands;
};

// Exceptions never leave a native method.
template <typename F>
jint guarded(F&& body) {
    // A C++ exception, such as bad_alloc from one of the buffers, must not unwind into the JVM.
    // Java exceptions are not caught here: they stay pending in the JNIEnv and never appear as C++
    // exceptions.
    try {
        return body();
    } catch (...) {
        // No error bytes are delivered on this path, so the Java object keeps whatever its setters
        // had received before the exception.
        return kRefused;
    }
}

bool isRetry(int rc, Native& n) {
    // The length must be exactly 2, so a longer error answer that happens to begin with 00 01 does
    // not start a second call.
    return rc == kRefused && *n.lengthScec() == 2 && n.scec()[0] == 0x00 && n.scec()[1] == 0x01;
}

// A method whose only output is the error bytes.
template <typename Call>
jint errorOnly(JNIEnv* env, jobject self, Call&& call) {
    // The callable receives the Native so that it can either pass the error buffer to the card
    // function or return n.refuse(). Both ways continue to n.error(), so a refusal reaches Java as
    // error bytes too.
    return guarded([&] {
        Native n(env, self, {ErrorCode});
        // The Java caller sees the pending exception here, not this return value.
        if (!n.ok()) return kRefused;
        const int rc = call(n);
        n.error();
        return rc;
    });
}

using CardOnlyFn = int (*)(int, std::uint32_t*, unsigned char*);
jint cardOnly(JNIEnv* env, jobject self, jint handle, CardOnlyFn fn) {
    return errorOnly(env, self, [&](Native& n) { return fn(handle, n.lengthScec(), n.scec()); });
}

// A variable output of the given capacity, retried once with the needed length when it was too
// small and `retry` is set.
using VarFn = int (*)(int, int, std::uint32_t*, unsigned char*, std::uint32_t*, unsigned char*);
// Delivers the output first and the error bytes second. Methods that need the opposite order, such
// as getKeyInfo and getInitInfo, are written out separately.
jint variableOut(JNIEnv* env, jobject self, jint handle, jint arg, VarFn fn, std::uint32_t capacity,
                 bool retry, Setter setter) {
    return guarded([&] {
        Native n(env, self, {setter, ErrorCode});
        if (!n.ok()) return kRefused;
        Bytes buffer(capacity);
        std::uint32_t length = capacity;
        int rc = fn(handle, arg, &length, buffer.data(), n.lengthScec(), n.scec());
        // On the too-small answer `length` is taken as the size needed. Starting from 3072, a
        // reported 4000 leads to a buffer of 4001 bytes and a second call with length 4001.
        if (retry && isRetry(rc, n)) {
            // assign zeroes the whole buffer, including what the first attempt may have written,
            // and can move the storage, so the pointer has to be fetched again for the second
            // call.
            buffer.assign(static_cast<std::size_t>(length) + 1, 0);
            length = static_cast<std::uint32_t>(buffer.size());
            *n.lengthScec() = BNK_SEAL_SCEC_SIZE;
            // There is no loop: if the second attempt is also too small, variable() delivers an
            // empty array and the error bytes of this attempt tell why.
            rc = fn(handle, arg, &length, buffer.data(), n.lengthScec(), n.scec());
        }
        n.variable(rc, buffer, length);
        n.error();
        return rc;
    });
}

// The same for the functions taking only the card handle before the output.
using CardVarFn = int (*)(int, std::uint32_t*, unsigned char*, std::uint32_t*, unsigned char*);
// The function is a template argument, not a runtime one, so each use yields a plain function that
// matches VarFn. The ignored int is the `arg` of variableOut, for which the callers pass 0.
template <CardVarFn Fn>
int dropArg(int handle, int, std::uint32_t* l, unsigned char* b, std::uint32_t* ls,
            unsigned char* s) {
    return Fn(handle, l, b, ls, s);
}

// A fixed-size output, delivered whole whatever the result; `errorFirst` for the methods that
// deliver the error bytes before it.
using FixedFn = int (*)(int, unsigned char*, std::uint32_t*, unsigned char*);
// Suits functions that take no output length: `size` must be the number of bytes that `fn` writes,
// since nothing else limits it.
jint fixedOut(JNIEnv* env, jobject self, jint handle, FixedFn fn, std::size_t size, Setter setter,
              bool errorFirst) {
    return guarded([&] {
        Native n(env, self,
                 errorFirst ? std::initializer_list<Setter>{ErrorCode, setter}
                            : std::initializer_list<Setter>{setter, ErrorCode});
        if (!n.ok()) return kRefused;
        Bytes buffer(size, 0);
        const int rc = fn(handle, buffer.data(), n.lengthScec(), n.scec());
        // These two conditions have to mirror the order chosen for the setter list above;
        // otherwise the error bytes would go to the setter of the output.
        if (errorFirst) n.error();
        // Not tied to the result: if the call failed without writing, Java gets `size` zero bytes,
        // so the return value decides whether they mean anything.
        n.bytes(buffer);
        if (!errorFirst) n.error();
        return rc;
    });
}

// A one-byte output as 0 to 255, after the error bytes.
jint byteOut(JNIEnv* env, jobject self, jint handle, FixedFn fn, Setter setter) {
    return guarded([&] {
        Native n(env, self, {ErrorCode, setter});
        if (!n.ok()) return kRefused;
        // Unsigned, so that a byte such as 200 becomes 200 in Java and not -56. The starting 0 is
        // also what Java receives when the call fails without writing.
        unsigned char value = 0;
        const int rc = fn(handle, &value, n.lengthScec(), n.scec());
        n.error();
        n.integer(value);
        return rc;
    });
}

// A single byte[] input with the error bytes as the only output.
using ArrayFn = int (*)(int, int, const unsigned char*, std::uint32_t*, unsigned char*);
jint arrayIn(JNIEnv* env, jobject self, jint handle, jbyteArray array, ArrayFn fn) {
    // `in` is created inside the callable, so the copy lives until the card function has returned
    // and is gone before the error bytes are delivered.
    return errorOnly(env, self, [&](Native& n) {
        const ArrayIn in(env, array);
        if (!in.valid) return n.refuse();
        return fn(handle, in.length(), in.data(), n.lengthScec(), n.scec());
    });
}

// A signature of an authentication: a 3072-byte buffer.
template <typename Call>
jint signatureOut(JNIEnv* env, jobject self, Call&& call) {
    // `call` gets the Native for refusals and error bytes, plus the buffer and its length. There
    // is no second attempt: a signature that does not fit in the 3072 bytes arrives empty, with
    // the error bytes of the call.
    return guarded([&] {
        Native n(env, self, {Signature, ErrorCode});
        if (!n.ok()) return kRefused;
        Bytes buffer(kBigBuffer, 0);
        std::uint32_t length = kBigBuffer;
        const int rc = call(n, buffer, &length);
        n.variable(rc, buffer, length);
        n.error();
        return rc;
    });
}

using CommandsFn = int (*)(int, std::uint32_t, const BnkSealCommand*, std::uint32_t*,
                           unsigned char*);
jint commandsIn(JNIEnv* env, jobject self, jint handle, jobjectArray lists, CommandsFn fn) {
    // Sends a list for which no response is expected, so the error bytes are the single output.
    // The pointers in `in` stay valid because it lives until `fn` returns.
    return errorOnly(env, self, [&](Native& n) {
        const CommandsIn in(env, lists);
        if (!in.valid) return n.refuse();
        return fn(handle, in.count(), in.commands.data(), n.lengthScec(), n.scec());
    });
}

// A read of a command list: one response per command after the first, delivered when the
// call succeeded; an empty list has no response count and is refused.
using ResponsesFn = int (*)(int, std::uint32_t, const BnkSealCommand*, BnkSealResponse*,
                            std::uint32_t*, unsigned char*);
jint responsesOut(JNIEnv* env, jobject self, jint handle, jobjectArray lists, ResponsesFn fn,
                  Setter first, Setter further) {
    return guarded([&] {
        // The input is read before the Native is built, the reverse of the other methods, because
        // the number of setters depends on the number of commands.
        const CommandsIn in(env, lists);
        // Four commands give three responses, one command gives none. The test for a count above 0
        // also prevents the unsigned subtraction from wrapping around.
        const std::size_t responses = in.valid && in.count() > 0 ? in.count() - 1 : 0;
        std::vector<Setter> order;
        if (responses > 0) order.push_back(first);
        // For three responses the list becomes first, further, further, ErrorCode. With none or
        // one the insert adds nothing, and the condition keeps the subtraction from wrapping.
        order.insert(order.end(), responses > 1 ? responses - 1 : 0, further);
        order.push_back(ErrorCode);
        Native n(env, self, order);
        if (!n.ok()) return kRefused;
        // A refused input had zero responses, so its list holds ErrorCode alone and the single
        // n.error() below matches it.
        if (!in.valid || in.count() == 0) {
            const int rc = n.refuse();
            n.error();
            return rc;
        }
        // At least one element even when no response is expected, so that `fn` gets a real pointer
        // for a list of one command.
        std::vector<BnkSealResponse> out(std::max<std::size_t>(responses, 1));
        for (BnkSealResponse& r : out) {
            // A response that the call leaves untouched therefore has length 0 and is delivered as
            // an empty array.
            r.length = 0;
            std::memset(r.data, 0, sizeof r.data);
        }
        const int rc =
            fn(handle, in.count(), in.commands.data(), out.data(), n.lengthScec(), n.scec());
        for (std::size_t i = 0; i < responses; ++i) {
            // Checked for each response, so one with an impossible length arrives empty without
            // affecting its neighbours. The setter is called in either case, which keeps first,
            // further and ErrorCode in step with the list.
            const bool filled = rc == 0 && out[i].length <= sizeof out[i].data;
            n.bytes(out[i].data, filled ? out[i].length : 0);
        }
        n.error();
        return rc;
    });
}

}  // namespace

// The methods whose one argument is a handle and whose one output is the error bytes.
#define ZV_JBNKSEAL_HANDLE_ONLY(X)                                      \
    X(close, bnk_seal_close)                                            \
    X(fini, bnk_seal_fini_signature_application)                        \
    X(cardAvailable, bnk_seal_card_available)                           \
    X(alive, bnk_seal_alive)                                            \
    X(resetSignatureCard, bnk_seal_reset_signature_card)                \
    X(changeCSAPassword, bnk_seal_change_CSA_password)                  \
    X(changeAlphanumCSAPassword, bnk_seal_change_alphanum_CSA_password) \
    X(changeSignaturePIN, bnk_seal_change_signature_PIN)                \
    X(verifyCsaPassword, bnk_seal_verify_CSA_password)                  \
    X(resetSignaturePin, bnk_seal_reset_signature_PIN)

// Defines one exported function per row of the list above. The name has to follow the JNI pattern
// of package, class and method, because the JVM finds the function by it.
#define ZV_JBNKSEAL_HANDLE_ONLY_NATIVE(method, function)                             \
    JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_##method(JNIEnv* env, jobject self, \
                                                          jint handle) {             \
        return cardOnly(env, self, handle, function);                                \
    }
ZV_JBNKSEAL_HANDLE_ONLY(ZV_JBNKSEAL_HANDLE_ONLY_NATIVE)
#undef ZV_JBNKSEAL_HANDLE_ONLY_NATIVE

// ---- The frame and the signing road ----

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_open(JNIEnv* env, jobject self, jstring readerName) {
    return guarded([&] {
        // The order here is repeated by the six deliveries at the end; adding an output means
        // changing both places alike.
        Native n(env, self,
                 {CardReader, ReaderName, ApiVersion, ReaderVersion, VendorString, ErrorCode});
        if (!n.ok()) return kRefused;
        const TextIn name(env, readerName);
        // The field is handed over writable and read back afterwards, so it has at least
        // BNK_SEAL_READER_NAME_SIZE bytes. A longer name gets its own length plus one for the
        // closing zero.
        std::vector<char> nameField(
            std::max<std::size_t>(name.text.size() + 1, BNK_SEAL_READER_NAME_SIZE), '\0');
        char api[BNK_SEAL_VERSION_SIZE] = {};
        char version[BNK_SEAL_VERSION_SIZE] = {};
        char vendor[BNK_SEAL_VENDOR_SIZE] = {};
        int ct = 0;
        int rc;
        // A missing name skips the call but not the deliveries: Java then receives 0 for the
        // reader, four empty texts and the error bytes 00 02.
        if (!name.valid) {
            rc = n.refuse();
        } else {
            // Copies without a terminator; the zeros with which the vector was filled already
            // provide it.
            std::memcpy(nameField.data(), name.text.data(), name.text.size());
            rc = bnk_seal_open(&ct, nameField.data(), api, version, vendor, n.lengthScec(),
                               n.scec());
        }
        n.integer(ct);
        // This is the field as the call left it, which need not be the name that was passed in.
        n.text(nameField.data(), nameField.size());
        n.text(api, sizeof api);
        n.text(version, sizeof version);
        n.text(vendor, sizeof vendor);
        n.error();
        return rc;
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_init(JNIEnv* env, jobject self, jint ct) {
    return guarded([&] {
        // Five setters, all found before the card is touched; after the call every one is used,
        // whatever the result.
        Native n(env, self, {Card, EfId, EfGdo, KeyFlag, ErrorCode});
        if (!n.ok()) return kRefused;
        int card = 0;
        // Both file buffers have fixed sizes and are delivered whole, so a failed call that wrote
        // nothing shows up as arrays of zeros, not as empty ones.
        unsigned char efId[BNK_SEAL_EF_ID_SIZE] = {};
        unsigned char efGdo[BNK_SEAL_EF_GDO_SIZE] = {};
        unsigned char keyFlag = 0;
        const int rc = bnk_seal_init_signature_application(ct, &card, efId, efGdo, &keyFlag,
                                                           n.lengthScec(), n.scec());
        n.integer(card);
        n.bytes(efId, sizeof efId);
        n.bytes(efGdo, sizeof efGdo);
        // Widened from unsigned char, so the flag arrives as 0 to 255.
        n.integer(keyFlag);
        n.error();
        return rc;
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_getInfo(JNIEnv* env, jobject self, jint ct) {
    // Follows the same two-attempt scheme as variableOut, but the output is a text and the error
    // bytes come first, so that helper does not fit.
    return guarded([&] {
        Native n(env, self, {ErrorCode, Info});
        if (!n.ok()) return kRefused;
        constexpr std::uint32_t kInfo = 1024;
        std::vector<char> info(kInfo, '\0');
        std::uint32_t length = kInfo;
        int rc = bnk_seal_get_info(ct, &length, info.data(), n.lengthScec(), n.scec());
        if (isRetry(rc, n)) {
            // If 1024 bytes were too few and 1500 are reported, the second call gets 1501. The
            // zero fill also ends the text if the function does not write a terminator.
            info.assign(static_cast<std::size_t>(length) + 1, '\0');
            length = static_cast<std::uint32_t>(info.size());
            *n.lengthScec() = BNK_SEAL_SCEC_SIZE;
            rc = bnk_seal_get_info(ct, &length, info.data(), n.lengthScec(), n.scec());
        }
        // The text ends at the returned length at the latest, never past the buffer.
        const std::size_t end = std::min<std::size_t>(length, info.size());
        n.error();
        // Unlike variable(), this does not look at the result: after a failure Java gets whatever
        // text is in the buffer, which is empty if nothing was written.
        n.text(info.data(), end);
        return rc;
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_digitalSignature(JNIEnv* env, jobject self, jint card,
                                                              jbyteArray oid, jbyteArray hash) {
    return signatureOut(env, self, [&](Native& n, Bytes& buffer, std::uint32_t* length) {
        const ArrayIn o(env, oid);
        const ArrayIn h(env, hash);
        // Runs after the setters have been found, so null arguments are reported through the error
        // bytes and the signature setter receives an empty array.
        if (!o.valid || !h.valid) return n.refuse();
        return bnk_seal_digital_signature(card, o.length(), o.data(), h.length(), h.data(), length,
                                          buffer.data(), n.lengthScec(), n.scec());
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_hash(JNIEnv* env, jobject self, jint card,
                                                  jbyteArray oid, jbyteArray data,
                                                  jbyteArray intermediateHash, jbyteArray counter) {
    return guarded([&] {
        Native n(env, self, {Hash, ErrorCode});
        if (!n.ok()) return kRefused;
        constexpr std::uint32_t kHash = 64;
        Bytes buffer(kHash, 0);
        std::uint32_t length = kHash;
        const ArrayIn o(env, oid);
        const ArrayIn d(env, data);
        const ArrayIn ih(env, intermediateHash);
        const ArrayIn c(env, counter);
        int rc;
        // The counter is the one input passed without a length, so it is the one with a size
        // check. The other three may be empty, for example when there is no intermediate hash, but
        // not null.
        if (!o.valid || !d.valid || !ih.valid || !c.valid || c.bytes.size() < kCounterSize) {
            rc = n.refuse();
        } else {
            rc = bnk_seal_hash(card, o.length(), o.data(), d.length(), d.data(), ih.length(),
                               ih.data(), c.bytes.data(), &length, buffer.data(), n.lengthScec(),
                               n.scec());
        }
        n.variable(rc, buffer, length);
        n.error();
        return rc;
    });
}

// ---- Authentication and decryption ----

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_csAuthentication(JNIEnv* env, jobject self, jint card,
                                                              jbyteArray data) {
    return signatureOut(env, self, [&](Native& n, Bytes& buffer, std::uint32_t* length) {
        const ArrayIn d(env, data);
        if (!d.valid) return n.refuse();
        return bnk_seal_cs_authentication(card, d.length(), d.data(), length, buffer.data(),
                                          n.lengthScec(), n.scec());
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_csAuthenticationSelPad(JNIEnv* env, jobject self,
                                                                    jint card, jint padding,
                                                                    jbyteArray data) {
    // The padding choice is passed through unchecked; judging it is left to the called function,
    // whose answer comes back in the error bytes.
    return signatureOut(env, self, [&](Native& n, Bytes& buffer, std::uint32_t* length) {
        const ArrayIn d(env, data);
        if (!d.valid) return n.refuse();
        return bnk_seal_cs_authentication_selPad(card, padding, d.length(), d.data(), length,
                                                 buffer.data(), n.lengthScec(), n.scec());
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_decrypt(JNIEnv* env, jobject self, jint card,
                                                     jbyteArray cryptogram) {
    return guarded([&] {
        Native n(env, self, {Plaintext, ErrorCode});
        if (!n.ok()) return kRefused;
        const ArrayIn c(env, cryptogram);
        // Sized from the input: a 256-byte cryptogram gives a 257-byte buffer. The extra byte also
        // ensures that the buffer is not empty when the cryptogram is empty or null.
        Bytes buffer(c.bytes.size() + 1, 0);
        std::uint32_t length = static_cast<std::uint32_t>(buffer.size());
        // On a refusal `length` still holds the buffer size, but the result of 3 makes variable()
        // deliver an empty array.
        const int rc =
            c.valid ? bnk_seal_decrypt(card, static_cast<std::uint32_t>(c.bytes.size()), c.data(),
                                       &length, buffer.data(), n.lengthScec(), n.scec())
                    : n.refuse();
        n.variable(rc, buffer, length);
        n.error();
        return rc;
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_getChallenge(JNIEnv* env, jobject self, jint card) {
    // The challenge is delivered before the error bytes, as 8 zero bytes if the call wrote
    // nothing.
    return fixedOut(env, self, card, bnk_seal_get_challenge, kRandomSize, Challenge, false);
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_mutualAutInit(JNIEnv* env, jobject self, jint card) {
    return fixedOut(env, self, card, bnk_seal_mutual_aut_init, kRandomSize, Rnd0, false);
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_mutualAut(JNIEnv* env, jobject self, jint card,
                                                       jbyteArray data) {
    return guarded([&] {
        Native n(env, self, {AutTokenIcc, ErrorCode});
        if (!n.ok()) return kRefused;
        const ArrayIn d(env, data);
        Bytes token(kMutualAutSize, 0);
        // Any input of 72 bytes or more is accepted, and exactly 72 are announced to the function:
        // of an 80-byte array the last 8 are ignored. A shorter one is refused, since the fixed
        // count would reach past its end.
        const int rc = d.valid && d.bytes.size() >= kMutualAutSize
                           ? bnk_seal_mutual_aut(card, static_cast<int>(kMutualAutSize), d.data(),
                                                 token.data(), n.lengthScec(), n.scec())
                           : n.refuse();
        // The token has no reported length and is delivered whole, so after a refusal Java
        // receives 72 zero bytes.
        n.bytes(token);
        n.error();
        return rc;
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_iccAut(JNIEnv* env, jobject self, jint card,
                                                    jbyteArray certificate, jbyteArray keyReference,
                                                    jbyteArray rndIfd) {
    return guarded([&] {
        Native n(env, self, {IccAutToken, RndIfdAut, ErrorCode});
        if (!n.ok()) return kRefused;
        constexpr std::uint32_t kToken = 256;
        const ArrayIn cert(env, certificate);
        const ArrayIn ref(env, keyReference);
        const ArrayIn rnd(env, rndIfd);
        Bytes token(kToken, 0);
        std::uint32_t length = kToken;
        unsigned char rndAut[kRandomSize] = {};
        int rc;
        // The key reference and the random number are passed without their lengths, so they must
        // have at least 12 and 8 bytes. The certificate carries its length and is tested for null
        // alone.
        if (!cert.valid || !ref.valid || !rnd.valid || ref.bytes.size() < kKeyReferenceSize ||
            rnd.bytes.size() < kRandomSize) {
            rc = n.refuse();
        } else {
            rc = bnk_seal_icc_aut(card, cert.length(), cert.data(), ref.data(), rnd.data(), rndAut,
                                  &length, token.data(), n.lengthScec(), n.scec());
        }
        // The two outputs behave differently on failure: the token arrives empty, while the random
        // number below is still delivered as 8 bytes.
        n.variable(rc, token, length);
        n.bytes(rndAut, sizeof rndAut);
        n.error();
        return rc;
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_iccIfdInit(JNIEnv* env, jobject self, jint card) {
    // The 0 is dropped by dropArg. Without a second attempt, an output longer than 339 bytes
    // arrives empty together with the error bytes.
    return variableOut(env, self, card, 0, dropArg<bnk_seal_icc_ifd_init>, 339, false, Certificate);
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_ifdAut(JNIEnv* env, jobject self, jint card,
                                                    jbyteArray token) {
    return arrayIn(env, self, card, token, bnk_seal_ifd_aut);
}

// ---- Certificates ----

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_loadCertificate(JNIEnv* env, jobject self, jint card,
                                                             jint certificateType,
                                                             jobjectArray parts) {
    return errorOnly(env, self, [&](Native& n) {
        // The certificate is passed in parts, one element per inner array, in the order of the
        // Java array.
        const CommandsIn in(env, parts);
        if (!in.valid) return n.refuse();
        return bnk_seal_load_certificate(card, certificateType, in.count(), in.commands.data(),
                                         n.lengthScec(), n.scec());
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_loadCertificateReference(JNIEnv* env, jobject self,
                                                                      jint card,
                                                                      jint certificateType,
                                                                      jbyteArray reference) {
    return errorOnly(env, self, [&](Native& n) {
        const ArrayIn r(env, reference);
        if (!r.valid) return n.refuse();
        return bnk_seal_load_certificate_reference(card, certificateType, r.length(), r.data(),
                                                   n.lengthScec(), n.scec());
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_readCertificate(JNIEnv* env, jobject self, jint card,
                                                             jint certificateType) {
    // The certificate type travels through variableOut as `arg`. A certificate longer than 3072
    // bytes costs a second call with the reported length.
    return variableOut(env, self, card, certificateType, bnk_seal_read_certificate, kBigBuffer,
                       true, Certificate);
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_readCertificateReference(JNIEnv* env, jobject self,
                                                                      jint card,
                                                                      jint certificateType) {
    return variableOut(env, self, card, certificateType, bnk_seal_read_certificate_reference,
                       kBigBuffer, true, CertificateReference);
}

// ---- Public keys, key usage counters and key information ----

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_readKeyUsageCounter(JNIEnv* env, jobject self,
                                                                 jint card, jint keyType) {
    return guarded([&] {
        Native n(env, self, {KeyUsageCounter, ErrorCode});
        if (!n.ok()) return kRefused;
        std::uint32_t value = 0;
        const int rc =
            bnk_seal_read_key_usage_counter(card, keyType, &value, n.lengthScec(), n.scec());
        // Delivered even after a failure, as 0 if the call did not write it, so 0 alone does not
        // prove a used-up counter.
        n.counter(value);
        n.error();
        return rc;
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_readPublicKey(JNIEnv* env, jobject self, jint card,
                                                           jint keyType) {
    return variableOut(env, self, card, keyType, bnk_seal_read_public_key, kBigBuffer, true,
                       Keydata);
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_getKeyInfo(JNIEnv* env, jobject self, jint card,
                                                        jint p1, jint p2) {
    return guarded([&] {
        Native n(env, self, {ErrorCode, KeyInfo});
        if (!n.ok()) return kRefused;
        constexpr std::uint32_t kKeyInfo = 8;
        Bytes buffer(kKeyInfo, 0);
        std::uint32_t length = kKeyInfo;
        const int rc =
            bnk_seal_get_key_info(card, p1, p2, &length, buffer.data(), n.lengthScec(), n.scec());
        // The error bytes come first here, matching the list, and there is no second attempt if 8
        // bytes are too few.
        n.error();
        n.variable(rc, buffer, length);
        return rc;
    });
}

// ---- Card state operations and user time-out ----

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_getProtData(JNIEnv* env, jobject self, jint card) {
    // Begins with 1024 bytes and repeats the call once if more are needed.
    return variableOut(env, self, card, 0, dropArg<bnk_seal_get_prot_data>, 1024, true, ProtData);
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_getInitInfo(JNIEnv* env, jobject self, jint card) {
    return guarded([&] {
        Native n(env, self, {ErrorCode, InitInfo});
        if (!n.ok()) return kRefused;
        constexpr std::uint32_t kInitInfo = 128;
        Bytes buffer(kInitInfo, 0);
        std::uint32_t length = kInitInfo;
        // A single attempt with 128 bytes: a larger answer arrives as an empty array, with the
        // error bytes already delivered before it.
        const int rc =
            bnk_seal_get_InitInfo(card, &length, buffer.data(), n.lengthScec(), n.scec());
        n.error();
        n.variable(rc, buffer, length);
        return rc;
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_cardAccountConnected(JNIEnv* env, jobject self,
                                                                  jint card) {
    return byteOut(env, self, card, bnk_seal_card_account_connected, AccountConnected);
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_userTimeout(JNIEnv* env, jobject self, jint unused,
                                                         jlong timeout) {
    return errorOnly(env, self, [&](Native& n) {
        // `unused` is nevertheless passed on as the first argument. The time-out keeps its low 32
        // bits, read as a signed int: 5000 stays 5000, 4294967295 becomes -1 and 4294967296
        // becomes 0.
        return bnk_seal_set_user_timeout(unused,
                                         static_cast<int>(static_cast<std::uint32_t>(timeout)),
                                         n.lengthScec(), n.scec());
    });
}

// ---- Key-agreement keys and secure messaging ----

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_readPublicKeyKA(JNIEnv* env, jobject self, jint card,
                                                             jobjectArray commands) {
    // The first response goes to setSecuredKeyData and each further one to appendSecuredKeyData,
    // so the Java object can join them in order.
    return responsesOut(env, self, card, commands, bnk_seal_read_public_key_ka, SetSecuredKeyData,
                        AppendSecuredKeyData);
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_writePublicKeyKA(JNIEnv* env, jobject self, jint card,
                                                              jobjectArray commands) {
    return commandsIn(env, self, card, commands, bnk_seal_write_public_key_ka);
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_readSecureMessaging(JNIEnv* env, jobject self,
                                                                 jint card, jobjectArray commands) {
    // The same scheme as readPublicKeyKA with another pair of setters, so the two results do not
    // mix in the Java object.
    return responsesOut(env, self, card, commands, bnk_seal_read_secure_messaging, SetSecuredData,
                        AppendSecuredData);
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_writeSecureMessaging(JNIEnv* env, jobject self,
                                                                  jint card,
                                                                  jobjectArray commands) {
    return commandsIn(env, self, card, commands, bnk_seal_write_secure_messaging);
}

// ---- Passwords and PINs ----

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_resetCSAPassword(JNIEnv* env, jobject self, jint card,
                                                              jbyteArray firstCommand,
                                                              jbyteArray secondCommand) {
    return errorOnly(env, self, [&](Native& n) {
        const ArrayIn first(env, firstCommand);
        const ArrayIn second(env, secondCommand);
        // Both commands have to be present before the card is touched, so a null second one cannot
        // leave the first one sent alone.
        if (!first.valid || !second.valid) return n.refuse();
        return bnk_seal_reset_CSA_password(card, first.length(), first.data(), second.length(),
                                           second.data(), n.lengthScec(), n.scec());
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_resetPinOrPwdRC(JNIEnv* env, jobject self, jint card,
                                                             jint pinOrPwd, jint newPinOrPwd,
                                                             jint numberRc) {
    return errorOnly(env, self, [&](Native& n) {
        return bnk_seal_reset_PINorPWD_RC(card, pinOrPwd, newPinOrPwd, numberRc, n.lengthScec(),
                                          n.scec());
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_resetCSAInit(JNIEnv* env, jobject self, jint card) {
    // The one use of fixedOut with the error bytes first; the Java object sees them before the
    // random number.
    return fixedOut(env, self, card, bnk_seal_reset_CSA_init, kRandomSize, RndResetCSA, true);
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_getFbzSignaturePin(JNIEnv* env, jobject self,
                                                                jint card) {
    // The value 0 is also what arrives when the call fails without writing, so the result has to
    // be checked before it is read as a real 0.
    return byteOut(env, self, card, bnk_seal_get_fbz_signature_pin, FbzSignaturePin);
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_getFbzCsaPassword(JNIEnv* env, jobject self,
                                                               jint card) {
    return byteOut(env, self, card, bnk_seal_get_fbz_csa_password, FbzCsaPassword);
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_getPINchangeState(JNIEnv* env, jobject self, jint card,
                                                               jint p2) {
    // The same shape as byteOut, written out because this function takes the additional argument
    // p2.
    return guarded([&] {
        Native n(env, self, {ErrorCode, PINChangeState});
        if (!n.ok()) return kRefused;
        unsigned char state = 0;
        const int rc = bnk_seal_get_PIN_change_state(card, p2, &state, n.lengthScec(), n.scec());
        n.error();
        n.integer(state);
        return rc;
    });
}

// ---- Display message and notepad ----

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_changeDisplayMessage(JNIEnv* env, jobject self,
                                                                  jint card, jbyteArray message) {
    return errorOnly(env, self, [&](Native& n) {
        const ArrayIn m(env, message);
        // The function receives no length, so a message under 8 bytes is refused here. A longer
        // one is accepted without the function being told its size.
        if (!m.valid || m.bytes.size() < kDisplaySize) return n.refuse();
        return bnk_seal_change_display_message(card, m.data(), n.lengthScec(), n.scec());
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_readDisplayMessage(JNIEnv* env, jobject self,
                                                                jint card) {
    return fixedOut(env, self, card, bnk_seal_read_display_message, kDisplaySize, DisplayMessage,
                    false);
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_writeNotepad(JNIEnv* env, jobject self, jint card,
                                                          jint recordNumber, jbyteArray record) {
    return errorOnly(env, self, [&](Native& n) {
        const ArrayIn r(env, record);
        // The result is kept in a variable so that the log entry below is written after the call,
        // and for a refused record as well.
        const int rc = r.valid ? bnk_seal_write_notepad(card, recordNumber, r.length(), r.data(),
                                                        n.lengthScec(), n.scec())
                               : n.refuse();
        zv::bnkseal::g_traceLog().logAPI("BNKSEAL_API", "<--- Java_bnkseal_JBnkSeal_writeNotepad ");
        return rc;
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_readNotepad(JNIEnv* env, jobject self, jint card,
                                                         jint recordNumber) {
    // One attempt with 256 bytes; the record number is passed as `arg`.
    return variableOut(env, self, card, recordNumber, bnk_seal_read_notepad, 256, false, Notepad);
}

// ---- Reader events ----

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_waitReaderEvent(JNIEnv* env, jobject self,
                                                             jstring readerName, jlong timeout,
                                                             jlong eventState) {
    return guarded([&] {
        Native n(env, self, {ErrorCode, ReaderEvent});
        if (!n.ok()) return kRefused;
        const TextIn name(env, readerName);
        // Used in both directions: it carries the low 32 bits of the caller's state in and the
        // resulting state out.
        std::uint32_t state = static_cast<std::uint32_t>(eventState);
        // The name is an own copy, so no characters of the Java string are held while the function
        // waits. The time-out is cut to 32 bits as in userTimeout.
        const int rc = name.valid ? bnk_seal_wait_reader_event(
                                        name.text.c_str(),
                                        static_cast<int>(static_cast<std::uint32_t>(timeout)),
                                        &state, n.lengthScec(), n.scec())
                                  : n.refuse();
        n.error();
        // Delivered whatever the result. After a refusal it is the caller's own state, cut to 32
        // bits, and so no sign that an event occurred.
        n.counter(state);
        return rc;
    });
}

JNIEXPORT jint JNICALL Java_bnkseal_JBnkSeal_cancelWaitReaderEvent(JNIEnv* env, jobject self,
                                                                   jstring readerName) {
    return errorOnly(env, self, [&](Native& n) {
        const TextIn name(env, readerName);
        // Without a name there is no wait to address, so null is refused before the call.
        if (!name.valid) return n.refuse();
        return bnk_seal_cancel_wait_reader_event(name.text.c_str(), n.lengthScec(), n.scec());
    });
}
