#!/bin/bash
# Builds the certificates and CRLs of the chain tests with OpenSSL's tools in the folder given:
# a root CA, partners it issued (valid, expired, revoked with and without a reason, one for
# client use under a code-signing CA), a stranger root of the same name with its own CRL, an
# unrelated root with a partner, and a CA certificate that repeats the root's names.
set -e
cd "$1"
cat > ca.cnf <<'CNF'
[ca]
default_ca = CA_default
[CA_default]
dir = $ENV::CADIR
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
crlnumber = $dir/crlnumber
default_md = sha256
policy = pol
default_crl_days = 30
unique_subject = no
[pol]
commonName = supplied
organizationName = optional
[ca_ext]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment
[leaf_client]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
[inter_code]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
extendedKeyUsage = codeSigning
[crl_ext]
authorityKeyIdentifier = keyid
[delta_ext]
2.5.29.27 = critical,DER:02:01:01
CNF
cadb() { mkdir -p "$1"; : > "$1/index.txt"; echo 10 > "$1/serial"; echo 01 > "$1/crlnumber"; }
newca() {  # dir subject
  cadb "$1"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 -subj "$2" \
    -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
issue() {  # ca name subject extensions [extra args]
  local ca=$1 name=$2 subj=$3 ext=$4; shift 4
  # Partners share one key: only their certificates differ.
  openssl req -new -key partner.key -out "$name.csr" -subj "$subj" 2>/dev/null
  CADIR=$ca openssl ca -config ca.cnf -batch -notext -cert "$ca.pem" -keyfile "$ca.key" -in "$name.csr" \
    -out "$name.pem" -extensions "$ext" "$@" 2>/dev/null
}
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out partner.key 2>/dev/null
newca root "/CN=Test Root CA/O=Bank"
issue root valid "/CN=Valid User/O=Bank" leaf -days 30
issue root expired "/CN=Expired User/O=Bank" leaf -startdate 20200101000000Z -enddate 20210101000000Z
issue root revnoreason "/CN=Revoked Plain/O=Bank" leaf -days 30
issue root revkey "/CN=Revoked Key/O=Bank" leaf -days 30
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out codeca.key 2>/dev/null
openssl req -new -key codeca.key -out codeca.csr -subj "/CN=Code CA/O=Bank" 2>/dev/null
CADIR=root openssl ca -config ca.cnf -batch -notext -cert root.pem -keyfile root.key -in codeca.csr \
  -out codeca.pem -extensions inter_code -days 30 2>/dev/null
cadb codeca
issue codeca client "/CN=Client User/O=Bank" leaf_client -days 30
CADIR=root openssl ca -config ca.cnf -revoke revnoreason.pem -cert root.pem -keyfile root.key 2>/dev/null
CADIR=root openssl ca -config ca.cnf -revoke revkey.pem -crl_reason keyCompromise -cert root.pem -keyfile root.key 2>/dev/null
CADIR=root openssl ca -config ca.cnf -gencrl -crlexts crl_ext -cert root.pem -keyfile root.key -out root.crl 2>/dev/null
# Of the same issuer: a delta CRL, a CRL long past its next update, and from a copy of the
# database a CRL that lists the valid partner with removeFromCRL, numbered 80000000, and one
# numbered above FFFFFFFF.
CADIR=root openssl ca -config ca.cnf -gencrl -crlexts delta_ext -cert root.pem -keyfile root.key -out delta.crl 2>/dev/null
CADIR=root openssl ca -config ca.cnf -gencrl -crl_lastupdate 20200101000000Z -crl_nextupdate 20200201000000Z \
  -cert root.pem -keyfile root.key -out old.crl 2>/dev/null
cp -r root rootrm
CADIR=rootrm openssl ca -config ca.cnf -revoke valid.pem -crl_reason removeFromCRL -cert root.pem -keyfile root.key 2>/dev/null
echo 80000000 > rootrm/crlnumber
CADIR=rootrm openssl ca -config ca.cnf -gencrl -cert root.pem -keyfile root.key -out removed.crl 2>/dev/null
echo 0100000000 > rootrm/crlnumber
CADIR=rootrm openssl ca -config ca.cnf -gencrl -cert root.pem -keyfile root.key -out bignum.crl 2>/dev/null
openssl crl -in root.crl -outform DER -out root_der.crl
# A stranger under the root's name lists the serial of the valid partner.
newca stranger "/CN=Test Root CA/O=Bank"
issue stranger dummy "/CN=Dummy/O=Bank" leaf -days 30
CADIR=stranger openssl ca -config ca.cnf -revoke dummy.pem -crl_reason keyCompromise -cert stranger.pem -keyfile stranger.key 2>/dev/null
CADIR=stranger openssl ca -config ca.cnf -gencrl -cert stranger.pem -keyfile stranger.key -out stranger.crl 2>/dev/null
newca other "/CN=Other Root/O=Elsewhere"
issue other foreign "/CN=Foreign User/O=Elsewhere" leaf -days 30
# Names equal to the root's, key of its own, signed by the root.
openssl req -new -newkey rsa:2048 -nodes -keyout fake.key -out fake.csr -subj "/CN=Test Root CA/O=Bank" 2>/dev/null
CADIR=root openssl x509 -req -in fake.csr -CA root.pem -CAkey root.key -set_serial 0x77 -days 30 -extfile ca.cnf \
  -extensions ca_ext -out fake.pem 2>/dev/null
for f in *.pem; do openssl x509 -in "$f" -outform DER -out "${f%.pem}.cer" 2>/dev/null || true; done
# A GOST R 34.10-2012 partner under the root, and detached CMS signatures of one text.
openssl req -new -engine gost -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout gost.key -out gost.csr \
  -subj "/CN=Gost User/O=Bank" 2>/dev/null
CADIR=root openssl ca -engine gost -config ca.cnf -batch -notext -cert root.pem -keyfile root.key -in gost.csr \
  -out gost.pem -extensions leaf -days 30 2>/dev/null
openssl x509 -in gost.pem -outform DER -out gost.cer
printf 'Payment order 17, 1000.00 RUB' > data.bin
openssl cms -sign -binary -in data.bin -signer valid.pem -inkey partner.key -outform DER -out rsa.p7s
openssl cms -sign -binary -nocerts -in data.bin -signer valid.pem -inkey partner.key -outform DER -out rsa_nocert.p7s
openssl cms -sign -binary -nodetach -in data.bin -signer valid.pem -inkey partner.key -outform DER -out attached.p7m
cat gost.pem valid.pem > others_first.pem
openssl cms -sign -binary -nocerts -certfile others_first.pem -in data.bin -signer valid.pem -inkey partner.key \
  -outform DER -out rsa_others_first.p7s
openssl cms -sign -binary -in data.bin -signer revkey.pem -inkey partner.key -outform DER -out revoked.p7s
openssl cms -sign -engine gost -binary -md md_gost12_256 -in data.bin -signer gost.pem -inkey gost.key -outform DER \
  -out gost.p7s 2>/dev/null
