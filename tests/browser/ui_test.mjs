// Drives the page in Debian's Chromium: ask across all books, ask one book, and a failure shown.
// Usage: node ui_test.mjs <page address> <folder for screenshots>
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

const [address, shots] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
let passed = 0, failed = 0;

async function check(name, body) {
  const page = await browser.newPage({ viewport: { width: 900, height: 1200 },
                                       permissions: ["clipboard-read", "clipboard-write"] });
  try {
    await page.goto(address);
    await body(page);
    passed++;
    console.log("ok - " + name);
  } catch (error) {
    failed++;
    console.log("not ok - " + name + "\n" + error.stack);
  } finally {
    await page.screenshot({ path: path.join(shots, name.replace(/\W+/g, "_") + ".png"), fullPage: true });
    await page.close();
  }
}

const NOTICE = "המערכת מציגה רק את המקורות שנמצאו — ללא שימוש ב-GPT.";

await check("all books", async (page) => {
  assert.equal(await page.getAttribute("html", "dir"), "rtl");
  // With the service: search by meaning, and no badge that says otherwise.
  await page.waitForFunction(() => /לפי משמעות/.test(document.querySelector("#tagline").textContent));
  assert.equal(await page.isVisible("#mode"), false);
  await page.fill("#question", "מה מברכים על ברכה");
  await page.press("#question", "Enter");
  await page.waitForSelector(".source");
  assert.equal(await page.textContent("#notice"), NOTICE);
  const books = await page.$$eval(".source .book", (els) => els.map((e) => e.textContent));
  assert.deepEqual(books, ['רש"י', 'רש"י', "שולחן ערוך", "שולחן ערוך", 'רמב"ם', 'רמב"ם',
                           "גמרא", "גמרא", "תוספות", "תוספות"]);
  // Whole words are marked, never a piece of one.
  const marks = await page.$$eval("mark", (els) => els.map((e) => e.textContent));
  const text = await page.textContent(".source .text");
  const shown = (await page.$$eval(".source .text", (els) => els.map((e) => e.textContent))).join("\n");
  const words = shown.split(/[^\u05D0-\u05EA\u0591-\u05C7"']+/);
  assert.ok(marks.length > 0 && marks.every((m) => /ברכ/.test(m) && words.includes(m)), String(marks));
  // Lines stay lines, and passage text is never taken for markup.
  assert.ok(!/<[a-z]/i.test(await page.innerHTML(".source .text").then((h) => h.replace(/<\/?mark>/g, ""))));
  assert.ok(text.length > 0);
});

await check("one book", async (page) => {
  await page.fill("#question", "ברכה");
  await page.selectOption("#book", "rambam");
  await page.click("#ask");
  await page.waitForSelector(".source");
  const books = await page.$$eval(".source .book", (els) => els.map((e) => e.textContent));
  assert.deepEqual(books, ['רמב"ם', 'רמב"ם', 'רמב"ם']);
});

await check("markup in a passage is shown as text", async (page) => {
  await page.fill("#question", "תגית");
  await page.selectOption("#book", "tosafot");
  await page.press("#question", "Enter");
  await page.waitForSelector(".source");
  assert.equal(await page.$$eval("#sources b, #sources script, #sources img", (els) => els.length), 0);
  const all = await page.$$eval(".source .text", (els) => els.map((e) => e.textContent).join("\n"));
  assert.ok(all.includes("<b>תגית</b>"), all);
});

await check("each source shows its place, linked to the passage in context", async (page) => {
  await page.fill("#question", "ברכה");
  await page.selectOption("#book", "gemara");
  await page.press("#question", "Enter");
  await page.waitForSelector(".source .place");
  const places = await page.$$eval(".source .title", (els) => els.map((e) => {
    const online = e.querySelector(".online");
    return { text: e.querySelector(".place").textContent, href: online.getAttribute("href"),
             target: online.target, rel: online.rel };
  }));
  assert.equal(places.length, 3);
  for (const p of places) {
    const n = p.text.match(/^ברכות ב׳ ע״א:(\d+)$/);
    assert.ok(n, p.text);
    // The online library's own form of the place.
    assert.equal(p.href, "https://www.sefaria.org/Berakhot.2a." + n[1] + "?lang=he");
    assert.equal(p.target, "_blank");
    assert.equal(p.rel, "noopener noreferrer");
  }
  await page.click(".source .copy");
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  const first = await page.textContent(".source .text");
  assert.equal(copied, "גמרא — " + places[0].text + "\n" + first);
  // A book without its places file shows none, and its copy still names the book.
  await page.selectOption("#book", "rambam");
  await page.press("#question", "Enter");
  await page.waitForFunction(() => !document.querySelector(".source .place"));
  await page.click(".source .copy");
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^רמב"ם\n/);
});

await check("the page marks whole words as the built-in embedder reads them", async (page) => {
  const table = JSON.parse(fs.readFileSync(new URL("../fixtures/marked_words.json", import.meta.url)));
  assert.deepEqual(await page.evaluate(() => QUESTION_WORDS), table.question_words);
  for (const c of table.cases) {
    assert.deepEqual(await page.evaluate(([q, t]) => markedWords(q, t), [c.question, c.text]),
                     c.marked, c.question + " / " + c.text);
  }
});

await check("a failure is shown", async (page) => {
  await page.fill("#question", "תקלה");
  await page.press("#question", "Enter");
  await page.waitForSelector("#status.error");
  assert.match(await page.textContent("#status"), /החיפוש נכשל: שגיאה 500/);
  assert.equal(await page.$$eval(".source", (els) => els.length), 0);
  assert.equal(await page.isEnabled("#ask"), true);
});

await browser.close();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
