// Median milliseconds of the other scanner's in-process lint of one file,
// with its recommended rule preset, after `warmup` untimed calls (default 1;
// its compiler needs some hundred calls before its times settle).
// Usage: node secretlint-time.mjs <node_modules folder> <file> [repeat] [warmup]
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [modules, file, repeatArg, warmupArg] = process.argv.slice(2);
const repeat = Math.max(1, Number(repeatArg ?? 15));
const warmup = Math.max(1, Number(warmupArg ?? 1));
const load = async (name) => {
    const require = createRequire(path.join(modules, "noop.js"));
    return import(pathToFileURL(require.resolve(name)).href);
};
const { lintSource } = await load("@secretlint/core");
const { creator } = await load("@secretlint/secretlint-rule-preset-recommend");

const content = readFileSync(file, "utf8");
const run = () =>
    lintSource({
        source: { filePath: path.resolve(file), content, ext: path.extname(file), contentType: "text" },
        options: { config: { rules: [{ id: "@secretlint/secretlint-rule-preset-recommend", rule: creator }] } },
    });

let warm;
for (let i = 0; i < warmup; ++i) warm = await run();
const times = [];
for (let i = 0; i < repeat; ++i) {
    const t0 = process.hrtime.bigint();
    await run();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
process.stdout.write(`${times[Math.floor(times.length / 2)].toFixed(3)} ${warm.messages.length}\n`);
