// The signature API for Java: each native method calls one function of libbnksealapi.so and
// hands its outputs to the setters below, which keep them in the fields; the method returns the
// function's result code. The error bytes of the last call are in errorCode.
package bnkseal;

import java.util.ArrayList;
import java.util.List;

public class JBnkSeal {
    static {
        System.loadLibrary("bnksealapi");
    }
    public byte[] errorCode = new byte[0];
    public int cardReader;
    public String readerName = "";
    public String apiVersion = "";
    public String readerVersion = "";
    public String vendorString = "";
    public int card;
    public byte[] efId = new byte[0];
    public byte[] efGdo = new byte[0];
    public int keyFlag;
    public String info = "";
    public byte[] signature = new byte[0];
    public byte[] hash = new byte[0];
    public byte[] plaintext = new byte[0];
    public byte[] challenge = new byte[0];
    public byte[] certificate = new byte[0];
    public byte[] certificateReference = new byte[0];
    public byte[] displayMessage = new byte[0];
    public long keyUsageCounter;
    public byte[] keydata = new byte[0];
    public byte[] notepad = new byte[0];
    public byte[] rndResetCSA = new byte[0];
    public byte[] iccAutToken = new byte[0];
    public byte[] rndIfdAut = new byte[0];
    public List<byte[]> securedKeyData = new ArrayList<>();
    public List<byte[]> securedData = new ArrayList<>();
    public int fbzSignaturePin;
    public int fbzCsaPassword;
    public int accountConnected;
    public byte[] protData = new byte[0];
    public long readerEvent;
    public byte[] keyInfo = new byte[0];
    public byte[] initInfo = new byte[0];
    public byte[] rnd_0 = new byte[0];
    public byte[] autTokenIcc = new byte[0];
    public int pINChangeState;

    public void setErrorCode(byte[] value) {
        errorCode = value;
    }

    public void setCardReader(int value) {
        cardReader = value;
    }

    public void setReaderName(String value) {
        readerName = value;
    }

    public void setApiVersion(String value) {
        apiVersion = value;
    }

    public void setReaderVersion(String value) {
        readerVersion = value;
    }

    public void setVendorString(String value) {
        vendorString = value;
    }

    public void setCard(int value) {
        card = value;
    }

    public void setEfId(byte[] value) {
        efId = value;
    }

    public void setEfGdo(byte[] value) {
        efGdo = value;
    }

    public void setKeyFlag(int value) {
        keyFlag = value;
    }

    public void setInfo(String value) {
        info = value;
    }

    public void setSignature(byte[] value) {
        signature = value;
    }

    public void setHash(byte[] value) {
        hash = value;
    }

    public void setPlaintext(byte[] value) {
        plaintext = value;
    }

    public void setChallenge(byte[] value) {
        challenge = value;
    }

    public void setCertificate(byte[] value) {
        certificate = value;
    }

    public void setCertificateReference(byte[] value) {
        certificateReference = value;
    }

    public void setDisplayMessage(byte[] value) {
        displayMessage = value;
    }

    public void setKeyUsageCounter(long value) {
        keyUsageCounter = value;
    }

    public void setKeydata(byte[] value) {
        keydata = value;
    }

    public void setNotepad(byte[] value) {
        notepad = value;
    }

    public void setRndResetCSA(byte[] value) {
        rndResetCSA = value;
    }

    public void setIccAutToken(byte[] value) {
        iccAutToken = value;
    }

    public void setRndIfdAut(byte[] value) {
        rndIfdAut = value;
    }

    public void setSecuredKeyData(byte[] value) {
        securedKeyData = new ArrayList<>();
        securedKeyData.add(value);
    }

    public void appendSecuredKeyData(byte[] value) {
        securedKeyData.add(value);
    }

    public void setSecuredData(byte[] value) {
        securedData = new ArrayList<>();
        securedData.add(value);
    }

    public void appendSecuredData(byte[] value) {
        securedData.add(value);
    }

    public void setFbzSignaturePin(int value) {
        fbzSignaturePin = value;
    }

    public void setFbzCsaPassword(int value) {
        fbzCsaPassword = value;
    }

    public void setAccountConnected(int value) {
        accountConnected = value;
    }

    public void setProtData(byte[] value) {
        protData = value;
    }

    public void setReaderEvent(long value) {
        readerEvent = value;
    }

    public void setKeyInfo(byte[] value) {
        keyInfo = value;
    }

    public void setInitInfo(byte[] value) {
        initInfo = value;
    }

    public void setRnd_0(byte[] value) {
        rnd_0 = value;
    }

    public void setAutTokenIcc(byte[] value) {
        autTokenIcc = value;
    }

    public void setPINChangeState(int value) {
        pINChangeState = value;
    }

    public native int open(String readerName);
    public native int close(int ct);
    public native int init(int ct);
    public native int fini(int card);
    public native int getInfo(int ct);
    public native int cardAvailable(int ct);
    public native int alive(int card);
    public native int changeCSAPassword(int card);
    public native int changeAlphanumCSAPassword(int card);
    public native int changeSignaturePIN(int card);
    public native int verifyCsaPassword(int card);
    public native int resetSignaturePin(int card);
    public native int resetSignatureCard(int card);
    public native int changeDisplayMessage(int card, byte[] message);
    public native int readDisplayMessage(int card);
    public native int digitalSignature(int card, byte[] oid, byte[] hash);
    public native int hash(int card, byte[] oid, byte[] data, byte[] intermediateHash, byte[] counter);
    public native int csAuthentication(int card, byte[] data);
    public native int csAuthenticationSelPad(int card, int padding, byte[] data);
    public native int decrypt(int card, byte[] cryptogram);
    public native int getChallenge(int card);
    public native int mutualAutInit(int card);
    public native int mutualAut(int card, byte[] data);
    public native int iccAut(int card, byte[] certificate, byte[] keyReference, byte[] rndIfd);
    public native int iccIfdInit(int card);
    public native int ifdAut(int card, byte[] token);
    public native int loadCertificate(int card, int certificateType, byte[][] parts);
    public native int loadCertificateReference(int card, int certificateType, byte[] reference);
    public native int readCertificate(int card, int certificateType);
    public native int readCertificateReference(int card, int certificateType);
    public native int readKeyUsageCounter(int card, int keyType);
    public native int readPublicKey(int card, int keyType);
    public native int getKeyInfo(int card, int p1, int p2);
    public native int readNotepad(int card, int recordNumber);
    public native int writeNotepad(int card, int recordNumber, byte[] record);
    public native int resetCSAInit(int card);
    public native int resetCSAPassword(int card, byte[] firstCommand, byte[] secondCommand);
    public native int resetPinOrPwdRC(int card, int pinOrPwd, int newPinOrPwd, int numberRc);
    public native int getPINchangeState(int card, int p2);
    public native int getFbzSignaturePin(int card);
    public native int getFbzCsaPassword(int card);
    public native int cardAccountConnected(int card);
    public native int getProtData(int card);
    public native int getInitInfo(int card);
    public native int readPublicKeyKA(int card, byte[][] commands);
    public native int writePublicKeyKA(int card, byte[][] commands);
    public native int readSecureMessaging(int card, byte[][] commands);
    public native int writeSecureMessaging(int card, byte[][] commands);
    public native int waitReaderEvent(String readerName, long timeout, long eventState);
    public native int cancelWaitReaderEvent(String readerName);
    public native int userTimeout(int unused, long timeout);
}
