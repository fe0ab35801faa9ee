// The demo's Java step, as a banking and a payment application written in Java run it: a
// document's hash signed by the signature card through bnkseal.JBnkSeal (the confirmation and the
// signature PIN typed on the reader's keypad) and the signature checked with the card's public
// key; then a GeldKarte purse read through pursecard.PursecardNative. One line per call.
package zvdemo;

import bnkseal.JBnkSeal;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyFactory;
import java.security.MessageDigest;
import java.security.PublicKey;
import java.security.Signature;
import java.security.spec.X509EncodedKeySpec;
import pursecard.PursecardNative;

public final class JavaDemo {
    private static final byte[] SHA256_WITH_RSA = ascii("1.2.840.113549.1.1.11");

    private JavaDemo() {}

    static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    // At most the first 16 bytes, as the demo's other steps show them.
    static String hex(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (int i = 0; i < b.length && i < 16; ++i) {
            s.append(i == 0 ? "" : " ").append(String.format("%02X", b[i] & 0xFF));
        }
        return b.length > 16 ? s + " ..." : s.toString();
    }

    static boolean report(String call, int rc, byte[] error, String detail) {
        String failure = rc == 0 ? "" : "  error " + hex(error);
        System.out.printf("%-38s = %d%s%s%n", call, rc, failure, rc == 0 ? detail : "");
        return rc == 0;
    }

    // The text up to its first zero byte.
    static String text(byte[] field) {
        int n = 0;
        while (n < field.length && field[n] != 0) ++n;
        return new String(field, 0, n, StandardCharsets.ISO_8859_1);
    }

    static boolean sign(PublicKey cardKey) throws Exception {
        JBnkSeal api = new JBnkSeal();
        if (!report("JBnkSeal.open(\"\")", api.open(""), api.errorCode,
                "   terminal " + api.cardReader + ", " + api.readerName + ", API " + api.apiVersion)) {
            return false;
        }
        boolean ok = report("JBnkSeal.init", api.init(api.cardReader), api.errorCode,
                "   card handle " + api.card + ", key flag " + api.keyFlag);
        if (ok) {
            byte[] document = "Dauerauftrag 50,00 EUR monatlich an Erika Musterfrau"
                    .getBytes(StandardCharsets.UTF_8);
            byte[] hash = MessageDigest.getInstance("SHA-256").digest(document);
            System.out.println("document \"" + new String(document, StandardCharsets.UTF_8)
                    + "\", SHA-256 " + hex(hash));
            ok = report("JBnkSeal.digitalSignature", api.digitalSignature(api.card, SHA256_WITH_RSA, hash),
                    api.errorCode, "");
            if (ok) {
                Signature verifier = Signature.getInstance("SHA256withRSA");
                verifier.initVerify(cardKey);
                verifier.update(document);
                boolean valid = verifier.verify(api.signature);
                System.out.println("  signature " + api.signature.length + " bytes " + hex(api.signature));
                System.out.println("  checked in Java (SHA256withRSA) with the card's public key: "
                        + (valid ? "valid" : "INVALID"));
                ok = valid;
            }
            ok = report("JBnkSeal.fini", api.fini(api.card), api.errorCode, "") && ok;
        }
        return report("JBnkSeal.close", api.close(api.cardReader), api.errorCode, "") && ok;
    }

    // What a transaction call hands back.
    public static final class Reply {
        byte[] data = new byte[0];
        byte[] errorCode = new byte[0];

        public void setData(byte[] value) {
            data = value;
        }

        public void setErrorCode(byte[] value) {
            errorCode = value;
        }

        public void setResult(byte value) {}
    }

    static boolean transaction(String call, int rc, Reply reply) {
        String shown = reply.data.length > 0 ? "   data " + hex(reply.data) : "";
        if (reply.errorCode.length > 0) shown += "   error " + hex(reply.errorCode);
        System.out.printf("%-38s = %d%s%n", call, rc, shown);
        return rc == 0 && reply.errorCode.length == 0;
    }

    static boolean purse() {
        PursecardNative gk = new PursecardNative();
        byte[] version = new byte[9];
        byte[] manufacturer = new byte[79];
        int rc = gk.gk_api_init(ascii("1.0.0"), version, manufacturer);
        System.out.printf("%-38s = %d%s%n", "PursecardNative.gk_api_init(\"1.0.0\")", rc,
                rc == 0 ? "   " + text(manufacturer) + " " + text(version) : "");
        if (rc != 0) return false;
        Reply read = new Reply();
        boolean ok = transaction("PursecardNative.gk_api_read_card_data",
                gk.gk_api_read_card_data(new byte[0], read), read);
        Reply fini = new Reply();
        ok = transaction("PursecardNative.gk_api_fini", gk.gk_api_fini(new byte[0], fini), fini) && ok;
        System.out.printf("%-38s = %d%n", "PursecardNative.gk_api_close", gk.gk_api_close());
        return ok;
    }

    // The one argument: the card's public key as its bank keeps it (SubjectPublicKeyInfo, DER).
    public static void main(String[] args) throws Exception {
        if (args.length != 1) {
            System.err.println("usage: JavaDemo <public key file>");
            System.exit(2);
        }
        PublicKey cardKey = KeyFactory.getInstance("RSA")
                .generatePublic(new X509EncodedKeySpec(Files.readAllBytes(Path.of(args[0]))));
        boolean signed = sign(cardKey);
        System.out.println();
        boolean read = purse();
        System.exit(signed && read ? 0 : 1);
    }
}
