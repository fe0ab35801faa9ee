package pursecard;

/**
 * The GeldKarte functions of libpursecard for Java payment applications. Each transaction
 * method hands its outputs to the result object passed in, through its methods
 * {@code setData(byte[])}, {@code setErrorCode(byte[])} and {@code setResult(byte)}, and returns
 * the result: 0 OK, 1 terminal failure, 3 malformed reply or refused call.
 */
public class PursecardNative {
    static {
        System.loadLibrary("pursecard");
    }

    public native byte gk_api_read_card_data(byte[] data, Object result);

    public native byte gk_api_abbuchen_einleiten(byte[] data, Object result);

    public native byte gk_api_abbuchen(byte[] data, Object result);

    public native byte gk_api_abbuchen_ie(byte[] data, Object result);

    public native byte gk_api_abbuchen_iw(byte[] data, Object result);

    public native byte gk_api_fini(byte[] data, Object result);

    public native byte gk_api_fini_i(byte[] data, Object result);

    /** Reports the terminal's 6-byte error code; calls setErrorCode and setResult. */
    public native byte gk_api_error(byte[] errorCode, Object result);

    /**
     * Opens the terminal. versionOut receives 9 bytes of the library's version and
     * manufacturerOut 79 bytes of its manufacturer.
     */
    public native byte gk_api_init(byte[] version, byte[] versionOut, byte[] manufacturerOut);

    public native int gk_api_close();
}
