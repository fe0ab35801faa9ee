package bnksealtest;

import bnkseal.JBnkSeal;
import java.nio.charset.StandardCharsets;
import java.security.KeyFactory;
import java.security.MessageDigest;
import java.security.PublicKey;
import java.security.Signature;
import java.security.spec.X509EncodedKeySpec;
import java.util.Arrays;

// Scenarios of the signature API from Java, one result line per step.
public final class JBnkSealCheck {
    private static final int UNKNOWN = 4711;
    private static final byte[] SHA256_RSA = ascii("1.2.840.113549.1.1.11");
    private static final byte[] SHA256 = ascii("2.16.840.1.101.3.4.2.1");

    private JBnkSealCheck() {}

    static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    static String hex(byte[] b) {
        if (b == null) return "null";
        StringBuilder s = new StringBuilder();
        for (byte x : b) s.append(String.format("%02x", x & 0xff));
        return s.toString();
    }

    static byte[] unhex(String h) {
        byte[] b = new byte[h.length() / 2];
        for (int i = 0; i < b.length; ++i) b[i] = (byte) Integer.parseInt(h.substring(2 * i, 2 * i + 2), 16);
        return b;
    }

    static void road(String publicKeyHex) throws Exception {
        JBnkSeal s = new JBnkSeal();
        int rc = s.open("");
        System.out.println("open " + rc + " ct=" + s.cardReader + " api=" + s.apiVersion + " vendor="
                + s.vendorString.replace(' ', '_') + " error=" + hex(s.errorCode));
        rc = s.init(s.cardReader);
        System.out.println("init " + rc + " card=" + s.card + " efid=" + s.efId.length + " efgdo="
                + s.efGdo.length + " keyflag=" + s.keyFlag);
        byte[] message = ascii("signed from Java");
        byte[] hash = MessageDigest.getInstance("SHA-256").digest(message);
        rc = s.digitalSignature(s.card, SHA256_RSA, hash);
        PublicKey key = KeyFactory.getInstance("RSA").generatePublic(new X509EncodedKeySpec(unhex(publicKeyHex)));
        Signature verifier = Signature.getInstance("SHA256withRSA");
        verifier.initVerify(key);
        verifier.update(message);
        System.out.println("sign " + rc + " length=" + s.signature.length + " verified="
                + verifier.verify(s.signature));
        byte[] data = new byte[1000];
        Arrays.fill(data, (byte) 'a');
        rc = s.hash(s.card, SHA256, data, new byte[0], new byte[8]);
        System.out.println("hash " + rc + " match="
                + Arrays.equals(s.hash, MessageDigest.getInstance("SHA-256").digest(data)));
        rc = s.readKeyUsageCounter(s.card, 0);
        System.out.println("counter " + rc + " value=" + s.keyUsageCounter);
        for (int type = 0; type <= 5; ++type) {
            rc = s.readCertificate(s.card, type);
            if (s.certificate.length > 3072) {
                System.out.println("certificate " + rc + " type=" + type + " length=" + s.certificate.length
                        + " bytes=" + hex(s.certificate));
            }
        }
        System.out.println("fini " + s.fini(s.card));
        System.out.println("close " + s.close(s.cardReader) + " error=" + hex(s.errorCode));
    }

    static void line(String name, int rc, JBnkSeal s, String more) {
        System.out.println(name + " " + rc + " error=" + hex(s.errorCode) + (more.isEmpty() ? "" : " " + more));
    }

    static void refusals() {
        JBnkSeal s = new JBnkSeal();
        int rc = s.getInfo(UNKNOWN);
        line("getInfo", rc, s, "info=" + (s.info.contains("\r\n") ? "lines" : "none"));
        rc = s.getChallenge(UNKNOWN);
        line("getChallenge", rc, s, "challenge=" + s.challenge.length);
        rc = s.changeDisplayMessage(UNKNOWN, new byte[7]);
        line("changeDisplayMessage7", rc, s, "");
        rc = s.changeDisplayMessage(UNKNOWN, new byte[8]);
        line("changeDisplayMessage8", rc, s, "");
        rc = s.hash(UNKNOWN, SHA256, new byte[1], new byte[0], new byte[7]);
        line("hashCounter7", rc, s, "hash=" + s.hash.length);
        rc = s.mutualAut(UNKNOWN, new byte[71]);
        line("mutualAut71", rc, s, "token=" + s.autTokenIcc.length);
        rc = s.iccAut(UNKNOWN, new byte[4], new byte[11], new byte[8]);
        line("iccAutReference11", rc, s, "rnd=" + s.rndIfdAut.length);
        rc = s.iccAut(UNKNOWN, new byte[4], new byte[12], new byte[7]);
        line("iccAutRandom7", rc, s, "");
        rc = s.digitalSignature(UNKNOWN, null, new byte[32]);
        line("digitalSignatureNull", rc, s, "signature=" + s.signature.length);
        rc = s.readPublicKeyKA(UNKNOWN, new byte[0][]);
        line("readPublicKeyKAEmpty", rc, s, "responses=" + s.securedKeyData.size());
        rc = s.writeSecureMessaging(UNKNOWN, new byte[][] {new byte[4], null});
        line("writeSecureMessagingNullInner", rc, s, "");
        rc = s.readCertificate(UNKNOWN, 1);
        line("readCertificate", rc, s, "certificate=" + s.certificate.length);
        rc = s.open(null);
        line("openNull", rc, s, "");
    }

    static void order() {
        Recording r = new Recording("");
        int rc = r.init(UNKNOWN);
        System.out.println("init " + rc + " " + String.join(",", r.calls));
        r.calls.clear();
        rc = r.getInfo(UNKNOWN);
        System.out.println("getInfo " + rc + " " + String.join(",", r.calls));
        Recording t = new Recording("setEfId");
        try {
            t.init(UNKNOWN);
            System.out.println("throwing none");
        } catch (IllegalStateException e) {
            System.out.println("throwing " + e.getMessage() + " " + String.join(",", t.calls));
        }
    }

    // A wait on the reader's present state, ended from a second thread; the cancel repeats
    // until the wait is over, since it may come before the wait began.
    static void cancel(String reader) throws Exception {
        JBnkSeal first = new JBnkSeal();
        // 1 (no card) while the card is in: the answer comes at once, 0 (a card present).
        int rc = first.waitReaderEvent(reader, 0, 1 | 0xFFFFFFFF00000000L);
        System.out.println("first " + rc + " state=" + first.readerEvent);
        long state = first.readerEvent;
        JBnkSeal waiting = new JBnkSeal();
        int[] result = new int[1];
        // Any change of the reader's state ends a wait: one that ends on the state already known
        // (pcscd's own look at the card, say) is waited again, as a caller does.
        Thread waiter = new Thread(() -> {
            do {
                result[0] = waiting.waitReaderEvent(reader, 600000, state);
            } while (result[0] == 0 && waiting.readerEvent == state);
        });
        waiter.start();
        JBnkSeal canceller = new JBnkSeal();
        int cancelRc;
        do {
            cancelRc = canceller.cancelWaitReaderEvent(reader);
            waiter.join(50);
        } while (waiter.isAlive());
        System.out.println("cancel " + cancelRc + " error=" + hex(canceller.errorCode));
        System.out.println("wait " + result[0] + " error=" + hex(waiting.errorCode) + " state="
                + waiting.readerEvent);
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "road" -> road(args[1]);
            case "refusals" -> refusals();
            case "order" -> order();
            case "cancel" -> cancel(args[1]);
            default -> throw new IllegalArgumentException(args[0]);
        }
    }
}
