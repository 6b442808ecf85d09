// Drives the page in Debian's Chromium, offline, on a folder with places: reading a source in
// context, its commentaries, a search within a tractate, a quote, folding and copying, at a wide
// and a narrow width; or ("empty") the page of a folder without texts, and its close button.
// Or ("links") the links between the Gemara and the codes on the sample folder.
// Usage: node study_test.mjs <page address> <folder for screenshots> study|empty|links <folder>
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import path from "node:path";

const [address, shots, scenario, folder] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
let passed = 0, failed = 0;

async function check(name, width, body) {
  const page = await browser.newPage({ viewport: { width, height: 900 },
                                       permissions: ["clipboard-read", "clipboard-write"] });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  try {
    await page.goto(address);
    await page.waitForFunction(() => library !== null);
    await body(page);
    assert.deepEqual(errors, []);
    passed++;
    console.log("ok - " + name);
  } catch (error) {
    failed++;
    console.log("not ok - " + name + "\n" + error.stack);
  } finally {
    await page.screenshot({ path: path.join(shots, name.replace(/\W+/g, "_") + ".png") });
    await page.close();
  }
}

async function search(page, question, book, within) {
  await page.fill("#question", question);
  await page.selectOption("#book", book || "");
  if (within !== undefined) await page.selectOption("#within", within);
  await page.press("#question", "Enter");
  await page.waitForFunction(() => !document.querySelector("#ask").disabled &&
                                    document.querySelector("#status").textContent !== "מחפש…");
}

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent));

if (scenario === "empty") {
  await check("an empty folder says how to fill it", 1280, async (page) => {
    assert.equal(await page.isVisible("#empty-library"), true);
    assert.equal(await page.isVisible("#question"), false);
    assert.equal(await page.textContent("#folder"), folder);
    assert.equal(await page.textContent("#import-command"), "mekorot-import " + folder);
    const options = await page.$$eval("#book option", (os) => os.map((o) => [o.textContent, o.disabled]));
    assert.deepEqual(options.slice(1).map((o) => o[1]), [true, true, true, true, true]);
  });
  // Last: the program is gone after it.
  await check("the close button stops the program and says so", 1280, async (page) => {
    await page.click("#quit");
    await page.waitForSelector("#closed", { state: "visible" });
    assert.equal(await page.isVisible("#empty-library"), false);
    assert.equal(await page.isVisible("#quit"), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "closed");
  });
} else if (scenario === "links") {
  for (const width of [1280, 390]) {
    await check("from a Gemara line to its halacha and back at " + width, width, async (page) => {
      await search(page, "האוכל בלא ברכה", "gemara");
      const opener = page.locator(".source .place", { hasText: "ברכות ל״ה ע״א" }).first();
      await opener.click();
      await page.waitForSelector(".reader-passage.current");
      assert.equal(await page.textContent("#reader-title"), "גמרא — ברכות");
      // Opening the reader keeps its header in view.
      const header = await page.locator("#reader-title").boundingBox();
      assert.ok(header && header.y >= 0 && header.y + header.height <= 900, JSON.stringify(header));
      // Folded as the commentaries are, with its count; opened from the keyboard.
      const fold = page.locator(".reader-passage.current details[data-commentator=ein_mishpat] summary");
      assert.equal(await fold.textContent(), "עין משפט (1)");
      await fold.focus();
      await page.keyboard.press("Enter");
      const link = page.locator(".reader-passage.current details[open] .comment .place");
      await link.waitFor();
      assert.equal(await link.textContent(), 'רמב"ם — משנה תורה, הלכות ברכות א׳:ב׳');
      await link.focus();
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => /ברכות$/.test(document.querySelector("#reader-title").textContent) &&
                                       document.querySelector("#reader-title").textContent.startsWith('רמב"ם'));
      assert.equal(await page.textContent("#reader-title"), 'רמב"ם — משנה תורה, הלכות ברכות');
      assert.equal(await page.textContent(".reader-passage.current > .reader-place"), "משנה תורה, הלכות ברכות א׳:ב׳");
      assert.equal(await page.textContent(".reader-passage.current details[data-commentator=gemara] summary"),
                   "מקורות בגמרא (1)");
      // Escape comes back to the Gemara line, then to the results.
      await page.keyboard.press("Escape");
      assert.equal(await page.textContent("#reader-title"), "גמרא — ברכות");
      assert.equal(await page.textContent(".reader-passage.current > .reader-place"), "ברכות ל״ה ע״א");
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'רמב"ם — משנה תורה, הלכות ברכות א׳:ב׳');
      await page.keyboard.press("Escape");
      assert.equal(await page.isVisible("#reader"), false);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "ברכות ל״ה ע״א");
    });
  }

  await check("a halacha's Gemara sources, one click away", 1280, async (page) => {
    await search(page, "תפילה שאינה בכוונה", "rambam");
    const card = page.locator(".source", { hasText: "כל תפילה שאינה בכוונה" }).first();
    const line = card.locator(".sources-in-gemara .place");
    await line.waitFor();
    assert.equal(await line.textContent(), "ברכות ל״א ע״א");
    await line.click();
    await page.waitForSelector(".reader-passage.current");
    assert.match(await page.textContent(".reader-passage.current .text"), /שיכוון את לבו לשמיים/);
    // The Shulchan Aruch there links to this halacha of the Rambam.
    const fold = page.locator(".reader-passage.current details[data-commentator=ein_mishpat] summary");
    assert.equal(await fold.textContent(), 'עין משפט (רמב"ם 1, שולחן ערוך 1)');
    await fold.click();
    await page.locator(".reader-passage.current details[open] .comment .place", { hasText: "שולחן ערוך" }).click();
    await page.waitForFunction(() => document.querySelector("#reader-title").textContent === "שולחן ערוך, אורח חיים");
    assert.equal(await page.textContent(".reader-passage.current details[data-commentator=rambam] summary"),
                 'ברמב"ם (1)');
  });

  await check("a comment in the reader: its Gemara line above, its book said once", 1280, async (page) => {
    await search(page, "האשמורה", "rashi");
    await page.locator(".source .place").first().click();
    await page.waitForSelector(".reader-passage.current .line");
    assert.equal(await page.textContent("#reader-title"), 'רש"י על ברכות');
    assert.match(await page.textContent(".reader-passage.current .line"), /על הגמרא ברכות ב׳ ע״א:א׳/);
    assert.match(await page.textContent(".reader-passage.current .line .text"), /מאימתי קורין את שמע/);
  });
} else {
  for (const width of [1280, 390]) {
    await check("the reader at " + width, width, async (page) => {
      await search(page, "תפילה", "gemara");
      const opener = page.locator(".source .place").first();
      const ref = await opener.textContent();
      const reads = [];
      page.on("request", (r) => { if (/\/(passages|links)\?/.test(r.url())) reads.push(r.url()); });
      await opener.click();
      await page.waitForSelector(".reader-passage.current");
      assert.equal(await page.textContent(".reader-passage.current .reader-place"), ref);
      // Read for the question, and marked where the server says.
      assert.deepEqual(await texts(page, ".reader-passage.current mark"), ["תפילה"]);
      assert.ok(reads.length > 0 && reads.every((u) => u.includes("&q=" + encodeURIComponent("תפילה"))),
                String(reads));
      // A heading wherever the daf or amud changes.
      const headings = await texts(page, ".section");
      assert.ok(headings.includes("ברכות ב׳ ע״א") && headings.includes("ברכות ב׳ ע״ב"), String(headings));
      const box = await page.locator("#reader").boundingBox();
      if (width < 600) assert.ok(box.width >= width - 1, "the reader takes the whole screen");
      else assert.ok(box.width < width * 0.6, "the reader stands beside the results");
      // More passages, by the button and by scrolling.
      const before = (await page.$$(".reader-passage")).length;
      await page.click("#reader-next");
      await page.waitForFunction((n) => document.querySelectorAll(".reader-passage").length > n, before);
      await page.$eval("#reader-body", (b) => { b.scrollTop = b.scrollHeight; });
      await page.waitForFunction(() => document.querySelector("#reader-next").disabled);
      assert.ok((await texts(page, ".section")).includes("שבת ב׳ ע״ב"));
      // The comments beneath a segment, opened from the keyboard.
      await page.$eval("#reader-body", (b) => { b.scrollTop = 0; });
      await page.waitForFunction(() => document.querySelector("#reader-prev").disabled);
      const rashi = page.locator("details[data-commentator=rashi] summary").first();
      assert.equal(await rashi.textContent(), 'רש"י (2)');
      await rashi.focus();
      await page.keyboard.press("Enter");
      await page.waitForSelector("details[data-commentator=rashi][open] .comment");
      assert.equal((await page.$$("details[data-commentator=rashi][open] .comment")).length, 2);
      // Escape goes back to the results as they were.
      await page.keyboard.press("Escape");
      assert.equal(await page.isVisible("#reader"), false);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), ref);
      assert.equal((await page.$$(".source")).length, 3);
    });
  }

  await check("a search within one tractate", 1280, async (page) => {
    assert.equal(await page.isVisible("#within"), false);
    await page.selectOption("#book", "gemara");
    assert.deepEqual(await texts(page, "#within option"), ["כל הספר", "ברכות", "שבת"]);
    await search(page, "שמע", "gemara", "Shabbat");
    const places = await texts(page, ".source .place");
    assert.equal(places.length, 3);
    assert.ok(places.every((p) => p.startsWith("שבת ")), String(places));
  });

  await check("a quote", 1280, async (page) => {
    await search(page, "״הַדְלָקַת נֵר שבת״", "");
    assert.match(await page.textContent("#status"), /ב־20 מקומות/);
    const places = await texts(page, ".source .place");
    assert.equal(places.length, 20);
    assert.equal(places[0], "שבת ב׳ ע״א:א׳");  // in book order
    assert.equal(places[19], "שבת ב׳ ע״ב:י׳");
    await search(page, '"נר הדלקת"', "");
    assert.equal(await page.textContent(".empty"), "המילים ״נר הדלקת״ לא נמצאו בסדר הזה.");
  });

  await check("offline, words not meaning", 390, async (page) => {
    assert.equal(await page.isVisible("#mode .badge"), true);
    assert.match(await page.textContent("#tagline"), /לפי מילים/);
    assert.doesNotMatch(await page.textContent("#tagline"), /משמעות/);
    const options = await page.$$eval("#book option", (os) => os.map((o) => [o.value, o.disabled, o.textContent]));
    assert.deepEqual(options.find((o) => o[0] === "shulchan_aruch"), ["shulchan_aruch", true, "שולחן ערוך (לא נטען)"]);
    await search(page, "xyz", "");
    // Said once: no count of none above it.
    assert.deepEqual(await texts(page, ".empty"), ["לא נמצאו מקורות קרובים."]);
    assert.equal(await page.textContent("#status"), "");
  });

  await check("a long passage is an excerpt, a comment shows its line, copy cites", 1280, async (page) => {
    // The question's pointed word is in no line as written, so the whole passage comes back:
    // 68 words, shown as an excerpt of them.
    await search(page, "בַּבֹּקֶר", "gemara");
    const first = page.locator(".source").first();
    const excerpt = await first.locator(".text").textContent();
    // Around the line that has it, cut where the passage goes on.
    assert.ok(excerpt.includes("…") && excerpt.includes("בבקר") && excerpt.split("\n").length < 14, excerpt);
    await first.locator(".unfold").click();
    assert.equal((await first.locator(".text").textContent()).split("\n").length, 14);
    await search(page, "ערבית", "rashi");
    await page.waitForSelector(".source .line");
    assert.match(await page.textContent(".source .line"), /על הגמרא ברכות ב׳ ע״א:א׳/);
    await page.click(".source .copy");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    const place = await page.textContent(".source .title .place");
    // The place names the book already: it is said once.
    assert.ok(place.startsWith('רש"י על ') && copied.startsWith(place + "\n"), copied);
    assert.equal(await page.getAttribute(".source .online", "href"),
                 "https://www.sefaria.org/Rashi_on_Berakhot.2a.1.1?lang=he");
  });
}

await browser.close();
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
