package bnksealtest;

import bnkseal.JBnkSeal;
import java.util.ArrayList;
import java.util.List;

// Records the order in which a native method calls the setters; one of them may throw.
public class Recording extends JBnkSeal {
    public final List<String> calls = new ArrayList<>();
    private final String throwing;

    public Recording(String throwing) {
        this.throwing = throwing;
    }

    private void seen(String name) {
        calls.add(name);
        if (name.equals(throwing)) throw new IllegalStateException("refused by " + name);
    }

    @Override
    public void setErrorCode(byte[] value) {
        seen("setErrorCode");
        super.setErrorCode(value);
    }

    @Override
    public void setCard(int value) {
        seen("setCard");
        super.setCard(value);
    }

    @Override
    public void setEfId(byte[] value) {
        seen("setEfId");
        super.setEfId(value);
    }

    @Override
    public void setEfGdo(byte[] value) {
        seen("setEfGdo");
        super.setEfGdo(value);
    }

    @Override
    public void setKeyFlag(int value) {
        seen("setKeyFlag");
        super.setKeyFlag(value);
    }

    @Override
    public void setInfo(String value) {
        seen("setInfo");
        super.setInfo(value);
    }
}
