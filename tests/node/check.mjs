// Runs the provider's published pipeline client against a fake-pipeline server: every value type
// read back equal, a conditional batch with a failing step, an error result, one stream kept over
// several POSTs, and close. Usage: node check.mjs URL TOKEN; exit status 0 when all holds.
import * as hrana from "@libsql/hrana-client";

const [url, token] = process.argv.slice(2);
let failures = 0;
function check(ok, what) {
  if (!ok) {
    failures++;
    console.error("FAILED: " + what);
  }
}

const client = hrana.openHttp(url, token, undefined, 2);
client.intMode = "bigint";
const s = client.openStream();

await s.run("CREATE TABLE kv (k TEXT PRIMARY KEY, i INTEGER, f REAL, b BLOB, n)");
const blob = new Uint8Array([0, 1, 254, 255, 16]);
await s.run(["INSERT INTO kv VALUES (?, ?, ?, ?, ?)", ["a", -9223372036854775808n, 2.5, blob, null]]);
const row = (await s.queryRow(["SELECT k, i, f, b, n FROM kv WHERE k = ?", ["a"]])).row;
check(row[0] === "a", "text back equal");
check(row[1] === -9223372036854775808n, "integer back equal: " + row[1]);
check(row[2] === 2.5, "real back equal: " + row[2]);
check(Buffer.from(row[3]).equals(Buffer.from(blob)), "blob back equal");
check(row[4] === null, "null back equal");
check((await s.queryValue(["SELECT :x + 1", { x: 41n }])).value === 42n, "named argument");

// A conditional batch: the second step fails, the step on its error runs, the one on its success not.
const batch = s.batch();
const first = batch.step();
const firstDone = first.run("INSERT INTO kv (k) VALUES ('b')");
const second = batch.step().condition(hrana.BatchCond.ok(first));
const secondDone = second.run("INSERT INTO kv (k) VALUES ('a')").then(
  () => "ran",
  (e) => String(e.message),
);
const onError = batch.step().condition(hrana.BatchCond.error(second)).run("INSERT INTO kv (k) VALUES ('c')");
const onOk = batch.step().condition(hrana.BatchCond.ok(second)).run("INSERT INTO kv (k) VALUES ('d')");
await batch.execute();
check((await firstDone) !== undefined, "first step ran");
check(/UNIQUE constraint failed/.test(await secondDone), "failing step gives its error: " + (await secondDone));
check((await onError) !== undefined, "the step on the error ran");
check((await onOk) === undefined, "the step on success was skipped");

// An error result.
try {
  await s.run("SELECT * FROM nope");
  check(false, "error result");
} catch (e) {
  check(/no such table/.test(e.message), "error result message: " + e.message);
}

// One stream over several POSTs: the open transaction sees its own row, ROLLBACK removes it.
await s.run("BEGIN");
await s.run("INSERT INTO kv (k) VALUES ('t')");
check((await s.queryValue("SELECT count(*) FROM kv")).value === 4n, "stream keeps its transaction");
await s.run("ROLLBACK");
check((await s.queryValue("SELECT count(*) FROM kv")).value === 3n, "rolled back");

s.close();
client.close();
check(s.closed && client.closed, "closed");
if (failures === 0) console.log("pipeline client check passed");
process.exit(failures === 0 ? 0 : 1);
