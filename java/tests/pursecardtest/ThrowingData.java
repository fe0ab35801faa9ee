package pursecardtest;

/** A result object whose first setter throws. */
public class ThrowingData extends GeldKarteResult {
    @Override
    public void setData(byte[] value) {
        calls.add("setData");
        throw new IllegalStateException("refused by the application");
    }
}
