package pursecardtest;

import java.nio.charset.StandardCharsets;
import pursecard.PursecardNative;

/**
 * Runs the GeldKarte methods the way a payment application does and prints one line per step,
 * for the test that starts this program to compare: "flow" a read, debit and finish, "refusals"
 * the calls the library refuses.
 */
public class PursecardCheck {
    private static final PursecardNative gk = new PursecardNative();

    static String hex(byte[] bytes) {
        if (bytes == null) return "null";
        StringBuilder s = new StringBuilder();
        for (byte b : bytes) {
            if (s.length() > 0) s.append(' ');
            s.append(String.format("%02X", b & 0xFF));
        }
        return s.toString();
    }

    static void print(String step, int rc, GeldKarteResult r) {
        System.out.println(step + " " + rc + " data=" + hex(r.data) + " error=" + hex(r.errorCode)
                + " result=" + r.result + " calls=" + String.join(",", r.calls));
    }

    static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.US_ASCII);
    }

    static String text(byte[] field) {
        int n = 0;
        while (n < field.length && field[n] != 0) n++;
        return new String(field, 0, n, StandardCharsets.ISO_8859_1) + "/" + field.length;
    }

    static void init(String step, byte[] version) {
        byte[] v = new byte[9];
        byte[] m = new byte[79];
        int rc = gk.gk_api_init(version, v, m);
        System.out.println(step + " " + rc + " version=" + hex(v) + " manufacturer=" + text(m));
    }

    static void flow() {
        init("init", ascii("1.0.0"));
        GeldKarteResult r = new GeldKarteResult();
        print("read", gk.gk_api_read_card_data(new byte[0], r), r);
        r = new GeldKarteResult();
        print("initiate", gk.gk_api_abbuchen_einleiten(new byte[] {0, 0, (byte) 0xFA}, r), r);
        r = new GeldKarteResult();
        print("debit", gk.gk_api_abbuchen(new byte[0], r), r);
        r = new GeldKarteResult();
        print("fini", gk.gk_api_fini(new byte[0], r), r);
        r = new GeldKarteResult();
        print("error", gk.gk_api_error(new byte[] {(byte) 0xE0, 1, 2, 3, 4, 5}, r), r);
        init("again", ascii("1.0.0"));
        System.out.println("close " + gk.gk_api_close());
    }

    static void refusals() {
        init("shortversion", ascii("1.0"));
        try {
            gk.gk_api_init(ascii("1.0.0"), new byte[8], new byte[79]);
            System.out.println("shortout returned");
        } catch (ArrayIndexOutOfBoundsException e) {
            System.out.println("shortout ArrayIndexOutOfBoundsException");
        }
        init("init", ascii("1.0.0"));
        GeldKarteResult r = new GeldKarteResult();
        print("silent", gk.gk_api_error(new byte[] {1, 2, 3, 4, 5, 6}, r), r);
        r = new GeldKarteResult();
        print("shortcode", gk.gk_api_error(new byte[] {1, 2, 3, 4, 5}, r), r);
        try {
            gk.gk_api_read_card_data(new byte[0], new WithoutErrorCode());
            System.out.println("nomethod returned");
        } catch (NoSuchMethodError e) {
            System.out.println("nomethod NoSuchMethodError");
        }
        ThrowingData t = new ThrowingData();
        try {
            gk.gk_api_read_card_data(new byte[0], t);
            System.out.println("throwing returned");
        } catch (IllegalStateException e) {
            print("throwing IllegalStateException", t.result, t);
        }
        r = new GeldKarteResult();
        print("toolong", gk.gk_api_abbuchen_einleiten(new byte[292], r), r);
        r = new GeldKarteResult();
        print("nulldata", gk.gk_api_read_card_data(null, r), r);
        System.out.println("nullresult " + gk.gk_api_read_card_data(new byte[0], null));
        r = new GeldKarteResult();
        print("read", gk.gk_api_read_card_data(new byte[0], r), r);
        System.out.println("close " + gk.gk_api_close());
    }

    public static void main(String[] args) {
        if (args.length == 1 && args[0].equals("flow")) {
            flow();
        } else if (args.length == 1 && args[0].equals("refusals")) {
            refusals();
        } else {
            System.err.println("usage: PursecardCheck flow|refusals");
            System.exit(2);
        }
    }
}
