package pursecardtest;

import java.util.ArrayList;
import java.util.List;

/** A result object that keeps what each setter got and the order of the calls. */
public class GeldKarteResult {
    public final List<String> calls = new ArrayList<>();
    public byte[] data;
    public byte[] errorCode;
    public byte result = -1;

    public void setData(byte[] value) {
        calls.add("setData");
        data = value;
    }

    public void setErrorCode(byte[] value) {
        calls.add("setErrorCode");
        errorCode = value;
    }

    public void setResult(byte value) {
        calls.add("setResult");
        result = value;
    }
}
