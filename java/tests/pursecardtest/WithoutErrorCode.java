package pursecardtest;

/** A result object that cannot take an error code. */
public class WithoutErrorCode {
    public void setData(byte[] value) {}

    public void setResult(byte value) {}
}
