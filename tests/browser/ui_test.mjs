// Drives the page in Debian's Chromium: ask across all books, ask one book, and a failure shown;
// and, on answers made up here, that it marks what the server says, shows excerpts of long sources,
// and says once that nothing was found.
// Usage: node ui_test.mjs <page address> <folder for screenshots>
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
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

// Answers every ask with answer, as the server would have.
async function answerAsks(page, answer) {
  await page.route("**/ask", (route) => route.fulfill({
    status: 200, contentType: "application/json; charset=utf-8", body: JSON.stringify(answer),
  }));
}

async function askFor(page, question) {
  await page.fill("#question", question);
  await page.press("#question", "Enter");
  await page.waitForFunction(() => !document.querySelector("#ask").disabled &&
                                    document.querySelector("#status").textContent !== "מחפש…");
}

// The code points [start, end) of text, as the server counts them.
const cut = (text, [start, end]) => Array.from(text).slice(start, end).join("");
const marksShown = (page, selector) => page.$$eval(selector + " mark", (els) =>
  els.map((e) => (e.className === "related" ? "~" : "") + e.textContent));

await check("all books", async (page) => {
  assert.equal(await page.getAttribute("html", "dir"), "rtl");
  // With the service: search by meaning, and no badge that says otherwise.
  await page.waitForFunction(() => /לפי משמעות/.test(document.querySelector("#tagline").textContent));
  assert.equal(await page.isVisible("#mode"), false);
  await page.fill("#question", "מה מברכים על ברכה");
  const answered = page.waitForResponse("**/ask");
  await page.press("#question", "Enter");
  await page.waitForSelector(".source");
  const answer = await (await answered).json();
  assert.equal(await page.textContent("#notice"), NOTICE);
  const books = await page.$$eval(".source .book", (els) => els.map((e) => e.textContent));
  assert.deepEqual(books, ['רש"י', 'רש"י', "שולחן ערוך", "שולחן ערוך", 'רמב"ם', 'רמב"ם',
                           "גמרא", "גמרא", "תוספות", "תוספות"]);
  // What is marked is what the server said to mark.
  const said = new Set(answer.sources.flatMap((s) => s.marks.map((span) => cut(s.text, span))));
  const marks = await page.$$eval("mark", (els) => els.map((e) => e.textContent));
  const text = await page.textContent(".source .text");
  assert.ok(marks.length > 0 && marks.every((m) => said.has(m)), String(marks));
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
  // The count of the cards shown; the notice in small print under them, not above.
  assert.equal(await page.textContent("#status"), "נמצאו 3 מקורות.");
  const last = await page.locator(".source").last().boundingBox();
  const notice = await page.locator("#notice").boundingBox();
  assert.ok(notice.y >= last.y + last.height, JSON.stringify([last, notice]));
  const size = (selector) => page.$eval(selector, (e) => parseFloat(getComputedStyle(e).fontSize));
  assert.ok(await size("#notice") < await size(".source .text"));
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

await check("the page marks the server's spans and nothing else", async (page) => {
  // A letter beyond the 16-bit range first: the spans count code points, as the server does.
  const text = "𝔸 אבג דהו, זחט אבג\nאבג סוף";
  const source = { book: "rambam", text, marks: [[15, 18], [2, 5]], related: [[11, 14]] };
  await answerAsks(page, { answer: NOTICE, sources: [source] });
  await askFor(page, "אבג");
  // "אבג" stands three times in the text; only the two the server gave are marked.
  assert.deepEqual(await marksShown(page, ".source"),
                   [cut(text, [2, 5]), "~" + cut(text, [11, 14]), cut(text, [15, 18])]);
  assert.deepEqual(await marksShown(page, ".source"), ["אבג", "~זחט", "אבג"]);
  assert.equal(await page.textContent(".source .text"), text);
  // No spans, no marks, whatever the question's words.
  await answerAsks(page, { answer: NOTICE, sources: [{ book: "rambam", text, marks: [], related: [] }] });
  await askFor(page, "אבג דהו");
  assert.deepEqual(await marksShown(page, ".source"), []);
});

await check("a long source shows an excerpt around its marks and opens whole", async (page) => {
  // 120 words, a sentence ending after the 60th; marks on words 5, 70 and 72.
  const words = Array.from({ length: 120 }, (_, i) => "מלה" + i + (i === 59 ? "." : ""));
  const text = words.join(" ");
  const span = (i) => {
    const start = Array.from(words.slice(0, i).join(" ")).length + (i > 0 ? 1 : 0);
    return [start, start + Array.from(words[i]).length];
  };
  const marked = { book: "rambam", text, marks: [span(5), span(70), span(72)], related: [] };
  const unmarked = { book: "rambam", text, marks: [], related: [] };
  await answerAsks(page, { answer: NOTICE, sources: [marked, unmarked] });
  await askFor(page, "מלה70");
  const [first, second] = [page.locator(".source").nth(0), page.locator(".source").nth(1)];
  // Around the two marks that stand together, from where the sentence begins.
  const excerpt = await first.locator(".text").textContent();
  assert.match(excerpt, /^… מלה60 .* …$/);
  const shown = excerpt.split(" ").filter((w) => w !== "…").length;
  assert.ok(shown >= 25 && shown <= 60, excerpt);
  assert.deepEqual(await marksShown(page, ".source:first-child"), ["מלה70", "מלה72"]);
  // Without marks, its first words.
  assert.match(await second.locator(".text").textContent(), /^מלה0 מלה1 .* …$/);
  // Whole, with all its marks.
  assert.equal(await first.locator(".unfold").textContent(), "הצג הכל");
  await first.locator(".unfold").click();
  assert.equal(await first.locator(".text").textContent(), text);
  assert.deepEqual(await marksShown(page, ".source:first-child"), ["מלה5", "מלה70", "מלה72"]);
  // A short one has no button.
  await answerAsks(page, { answer: NOTICE, sources: [{ ...unmarked, text: words.slice(0, 60).join(" ") }] });
  await askFor(page, "מלה1");
  assert.equal(await page.locator(".source .unfold").count(), 0);
});

await check("nothing found is said once", async (page) => {
  await answerAsks(page, { answer: NOTICE, sources: [] });
  await askFor(page, "xyz");
  assert.deepEqual(await page.$$eval(".empty", (els) => els.map((e) => e.textContent)),
                   ["לא נמצאו מקורות קרובים."]);
  assert.equal(await page.textContent("#status"), "");
  assert.equal(await page.isVisible("#notice"), false);
  assert.doesNotMatch(await page.textContent("main"), /נמצאו 0/);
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
