#!/usr/bin/env bash
# Writes vectors.json beside this script: result records with their canonical texts and SHA-256
# hashes, a P-256 public key with raw signatures over a submission hash, the signature and key
# forms that must be refused, and the count checks of a posted result. The server's tests and the
# phone application both check themselves against the file. Made once and committed; running it
# again makes a new key and new signatures (the texts and hashes stay the same).
#
# Needs: openssl, sha256sum, base64, xxd.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sha() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }
b64() { base64 -w0; }

# ---- Records, their canonical texts and hashes ----------------------------------------------
# Canonical text: members sorted by UTF-16 code units, no spaces, text escaped as JSON.stringify
# does. "Wanjik\u0169" is written as its UTF-8 bytes.
u169=$'\xc5\xa9'
core_text="{\"counts\":{\"Ann\":10,\"Bo\":20,\"Wanjik${u169}\":3},\"election_id\":1,\"spoiled\":2,\"station_id\":2,\"total_cast\":35}"
core_hash=$(sha "$core_text")
env_text="{\"captured_at\":\"2026-11-05T18:02:00+03:00\",\"client_id\":\"sub-0001-abcdefgh\",\"photo_hash\":\"\",\"result_hash\":\"${core_hash}\"}"
env_hash=$(sha "$env_text")
zero_text='{"counts":{"Ann":0,"Bo":0},"election_id":1,"spoiled":0,"station_id":2,"total_cast":0}'
zero_hash=$(sha "$zero_text")
# Keys U+E000 and U+1F600: the emoji's first UTF-16 unit (0xD83D) sorts before 0xE000.
order_text=$'{"\xf0\x9f\x98\x80":2,"\xee\x80\x80":1}'
order_hash=$(sha "$order_text")
# U+0001, line feed, quote, backslash, U+007F, U+2028.
escape_text=$'{"text":"\\u0001\\n\\"\\\\\x7f\xe2\x80\xa8"}'
escape_hash=$(sha "$escape_text")
big_text='{"counts":{"Ann":10000000,"Bo":0},"election_id":1,"spoiled":0,"station_id":2,"total_cast":10000000}'
big_hash=$(sha "$big_text")
sum_text='{"counts":{"Ann":10,"Bo":20},"election_id":1,"spoiled":2,"station_id":2,"total_cast":32}'
sum_hash=$(sha "$sum_text")

# ---- A P-256 key and signatures -----------------------------------------------------------
openssl ecparam -name prime256v1 -genkey -noout -out "$work/key.pem" 2>/dev/null
openssl pkey -in "$work/key.pem" -pubout -out "$work/pub.pem"
spki=$(openssl pkey -in "$work/key.pem" -pubout -outform DER | b64)

# DER ECDSA signature (file) -> raw r||s, 32 bytes each, as base64.
der_to_raw() {
    local r s
    read -r r s < <(openssl asn1parse -inform DER -in "$1" | sed -n 's/.*INTEGER *://p' | tr '\n' ' ')
    printf '%064s%064s' "$r" "$s" | tr ' ' 0 | xxd -r -p | b64
}
# A signature whose base64 holds "+" or "/", so that its URL-safe form differs from it.
while :; do
    printf '%s' "$env_hash" | openssl dgst -sha256 -sign "$work/key.pem" -out "$work/sig.der"
    raw=$(der_to_raw "$work/sig.der")
    [[ "$raw" == *[+/]* ]] && break
done
der_b64=$(b64 < "$work/sig.der")
raw_hex=$(printf '%s' "$raw" | base64 -d | xxd -p -c 64)
r_hex=${raw_hex:0:64}
s_hex=${raw_hex:64:64}
order_n=ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551
r_zero=$(printf '%064d%s' 0 "$s_hex" | xxd -r -p | b64)
s_order=$(printf '%s%s' "$r_hex" "$order_n" | xxd -r -p | b64)
printf '%s' "$env_hash" | xxd -r -p | openssl dgst -sha256 -sign "$work/key.pem" -out "$work/digest.der"
digest_raw=$(der_to_raw "$work/digest.der")
# The same hash signed again: a second valid signature (ECDSA signatures differ each time).
printf '%s' "$env_hash" | openssl dgst -sha256 -sign "$work/key.pem" -out "$work/sig2.der"
raw2=$(der_to_raw "$work/sig2.der")

# ---- Keys that must be refused ----------------------------------------------------------------
p384=$(openssl ecparam -name secp384r1 -genkey -noout 2>/dev/null | openssl pkey -pubout -outform DER | b64)
rsa=$(openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | openssl pkey -pubout -outform DER | b64)
wrapped=$(openssl pkey -in "$work/key.pem" -pubout -outform DER | base64 -w 64 | awk 'NR>1{printf "\\n"}{printf "%s", $0}')
pem=$(awk '{printf "%s\\n", $0}' "$work/pub.pem")

cat > "$here/vectors.json" <<JSON
{
  "about": "Result anchoring test vectors, made by make_vectors.sh. canonical is the exact text hashed (SHA-256, lowercase hex); signatures are ECDSA P-256 with SHA-256 over the UTF-8 bytes of the message, raw r||s in standard base64; public keys are standard base64 of DER SubjectPublicKeyInfo.",
  "records": [
    {"name": "core record",
     "record": {"election_id": 1, "station_id": 2, "counts": {"Bo": 20, "Ann": 10, "Wanjik\u0169": 3}, "spoiled": 2, "total_cast": 35},
     "canonical": "{\"counts\":{\"Ann\":10,\"Bo\":20,\"Wanjik\u0169\":3},\"election_id\":1,\"spoiled\":2,\"station_id\":2,\"total_cast\":35}",
     "sha256": "$core_hash"},
    {"name": "envelope of the core record",
     "record": {"result_hash": "$core_hash", "photo_hash": "", "client_id": "sub-0001-abcdefgh", "captured_at": "2026-11-05T18:02:00+03:00"},
     "canonical": "{\"captured_at\":\"2026-11-05T18:02:00+03:00\",\"client_id\":\"sub-0001-abcdefgh\",\"photo_hash\":\"\",\"result_hash\":\"$core_hash\"}",
     "sha256": "$env_hash"},
    {"name": "all-zero core record",
     "record": {"election_id": 1, "station_id": 2, "counts": {"Ann": 0, "Bo": 0}, "spoiled": 0, "total_cast": 0},
     "canonical": "$(printf '%s' "$zero_text" | sed 's/"/\\"/g')",
     "sha256": "$zero_hash"},
    {"name": "members in UTF-16 order",
     "record": {"\ue000": 1, "\ud83d\ude00": 2},
     "canonical": "{\"\ud83d\ude00\":2,\"\ue000\":1}",
     "sha256": "$order_hash"},
    {"name": "escapes",
     "record": {"text": "\u0001\n\"\\\\\u007f\u2028"},
     "canonical": "{\"text\":\"\\\\u0001\\\\n\\\\\"\\\\\\\\\u007f\u2028\"}",
     "sha256": "$escape_hash"}
  ],
  "key": {"spki_b64": "$spki"},
  "signatures": [
    {"name": "raw signature made by openssl dgst -sha256 -sign", "message": "$env_hash", "signature": "$raw", "valid": true},
    {"name": "a second signature of the same message", "message": "$env_hash", "signature": "$raw2", "valid": true},
    {"name": "another message", "message": "$core_hash", "signature": "$raw", "valid": false},
    {"name": "DER form", "message": "$env_hash", "signature": "$der_b64", "valid": false},
    {"name": "base64 without padding", "message": "$env_hash", "signature": "${raw%%=*}", "valid": false},
    {"name": "URL-safe base64", "message": "$env_hash", "signature": "$(printf '%s' "$raw" | tr '+/' '-_')", "valid": false},
    {"name": "signed over the 32 digest bytes", "message": "$env_hash", "signature": "$digest_raw", "valid": false},
    {"name": "r = 0", "message": "$env_hash", "signature": "$r_zero", "valid": false},
    {"name": "s = n, the curve order", "message": "$env_hash", "signature": "$s_order", "valid": false}
  ],
  "refused_keys": [
    {"name": "P-384", "public_key": "$p384"},
    {"name": "RSA", "public_key": "$rsa"},
    {"name": "line break in the base64", "public_key": "$wrapped"},
    {"name": "PEM", "public_key": "$pem"},
    {"name": "base64 without padding", "public_key": "${spki%%=*}"},
    {"name": "URL-safe base64", "public_key": "$(printf '%s' "$spki" | tr '+/' '-_')"}
  ],
  "counts": {
    "election": {"id": 1, "candidates": ["Ann", "Bo"]},
    "station_id": 2,
    "cases": [
      {"body": {"counts": [10, 20], "spoiled": 2, "total_cast": 32}, "error": "counts must have exactly one entry per candidate"},
      {"body": {"counts": "Ann=10", "spoiled": 2, "total_cast": 32}, "error": "counts must have exactly one entry per candidate"},
      {"body": {"counts": null, "spoiled": 2, "total_cast": 32}, "error": "counts must have exactly one entry per candidate"},
      {"body": {"spoiled": 2, "total_cast": 32}, "error": "counts must have exactly one entry per candidate"},
      {"body": {"counts": {"Ann": 10}, "spoiled": 2, "total_cast": 12}, "error": "counts must have exactly one entry per candidate"},
      {"body": {"counts": {"Ann": 10, "Bo": 20, "Cy": 0}, "spoiled": 2, "total_cast": 32}, "error": "counts must have exactly one entry per candidate"},
      {"body": {"counts": {"ann": 10, "Bo": 20}, "spoiled": 2, "total_cast": 32}, "error": "counts must have exactly one entry per candidate"},
      {"body": {"counts": {"Ann": true, "Bo": 20}, "spoiled": 2, "total_cast": 21}, "error": "counts, spoiled and total_cast must be whole numbers, zero or more"},
      {"body": {"counts": {"Ann": 5.0, "Bo": 20}, "spoiled": 2, "total_cast": 27}, "error": "counts, spoiled and total_cast must be whole numbers, zero or more"},
      {"body": {"counts": {"Ann": 5e0, "Bo": 20}, "spoiled": 2, "total_cast": 27}, "error": "counts, spoiled and total_cast must be whole numbers, zero or more"},
      {"body": {"counts": {"Ann": "5", "Bo": 20}, "spoiled": 2, "total_cast": 27}, "error": "counts, spoiled and total_cast must be whole numbers, zero or more"},
      {"body": {"counts": {"Ann": -1, "Bo": 20}, "spoiled": 2, "total_cast": 21}, "error": "counts, spoiled and total_cast must be whole numbers, zero or more"},
      {"body": {"counts": {"Ann": 10000001, "Bo": 0}, "spoiled": 0, "total_cast": 10000001}, "error": "counts, spoiled and total_cast must be whole numbers, zero or more"},
      {"body": {"counts": {"Ann": 10, "Bo": 20}, "total_cast": 30}, "error": "counts, spoiled and total_cast must be whole numbers, zero or more"},
      {"body": {"counts": {"Ann": 10, "Bo": 20}, "spoiled": 2}, "error": "counts, spoiled and total_cast must be whole numbers, zero or more"},
      {"body": {"counts": {"Ann": 10, "Bo": 20}, "spoiled": 2, "total_cast": 31}, "error": "candidate counts plus spoiled must equal total_cast"},
      {"body": {"counts": {"Bo": 20, "Ann": 10}, "spoiled": 2, "total_cast": 32}, "canonical": "$(printf '%s' "$sum_text" | sed 's/"/\\"/g')", "result_hash": "$sum_hash"},
      {"body": {"counts": {"Ann": 10000000, "Bo": 0}, "spoiled": 0, "total_cast": 10000000}, "canonical": "$(printf '%s' "$big_text" | sed 's/"/\\"/g')", "result_hash": "$big_hash"},
      {"body": {"counts": {"Ann": 0, "Bo": 0}, "spoiled": 0, "total_cast": 0}, "canonical": "$(printf '%s' "$zero_text" | sed 's/"/\\"/g')", "result_hash": "$zero_hash"}
    ]
  }
}
JSON
echo "wrote $here/vectors.json"
