// The first-run screen: no model settings are stored yet.
import { Brand } from "./Brand";
import { SettingsForm } from "./settings/SettingsForm";
import type { Settings } from "./types";

export function WelcomeView({ onSaved }: { onSaved: (settings: Settings) => void }) {
  return (
    <main className="welcome">
      <section className="cover">
        <Brand />
        <p className="slogan">
          说出所想，
          <br />
          写成自己的文章。
        </p>
      </section>
      <section className="onboarding">
        <div className="onboarding-column">
          <h1>连接写作模型</h1>
          <p className="lead">使用兼容 OpenAI 的服务，按你的口吻改编文字。</p>
          <SettingsForm settings={null} onSaved={onSaved} />
        </div>
      </section>
    </main>
  );
}
