// Import order matters: the fake interface is set before the page starts.
import { fake } from "./fakeCore";
import "../src/main";

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function button(name: string): Promise<HTMLButtonElement> {
  for (;;) {
    const found = [...document.querySelectorAll("button")].find(
      (b) => (b.getAttribute("aria-label") ?? b.textContent?.trim()) === name && !b.disabled,
    );
    if (found) return found;
    await sleep(50);
  }
}

const states: Record<string, () => Promise<void>> = {
  async recording() {
    (await button("开始录音")).click();
    await sleep(83_000);
  },
  async paused() {
    (await button("开始录音")).click();
    await sleep(47_000);
    (await button("暂停录音")).click();
  },
  async transcribing() {
    (await button("本地转录")).click();
    await button("取消");
    fake.send("transcribe", "progress", 1_492_000);
  },
  async recovery() {
    (await button("恢复录音")).click();
    await button("保留录音");
  },
  async consent() {
    (await button("生成初稿")).click();
    await button("确认发送");
    for (const summary of document.querySelectorAll<HTMLElement>(".materials > details > summary")) summary.click();
    await sleep(300);
    document.querySelector<HTMLElement>(".materials details.sample > summary")?.click();
  },
};

const state = states[location.hash.slice(1)];
if (state) void state().then(() => document.body.setAttribute("data-shot", "ready"));
