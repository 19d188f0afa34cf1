// The audio panel of the source tab: recorder, recovery of an interrupted recording, import,
// tracks and playback, transcription and the source-version chooser.
import { AudioLines, FileUp, History, Square, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, voiceApi } from "../api";
import { ModelDialog } from "../model/ModelDialog";
import type { Article, Part, Source } from "../types";
import type { MediaTask, Workspace } from "../workspace/actions";
import { useWorkspaceState } from "../workspace/store";
import { Button } from "../ui";
import { formatClock } from "./clock";
import { RecorderControls } from "./RecorderControls";
import { DiscardRecordingDialog, RecoveryBanner } from "./RecoveryBanner";
import { SourceVersionsDialog } from "./SourceVersionsDialog";
import { TrackList } from "./TrackList";

export { formatClock } from "./clock";

export const MEDIA_TASK_TEXT: Record<MediaTask, string> = {
  recording: "正在录音",
  savingRecording: "正在保存录音",
  importing: "正在导入",
  transcribing: "正在转录",
  playing: "正在试听",
  recovering: "正在处理录音",
};

export function AudioPanel({ article, workspace }: { article: Article; workspace: Workspace }) {
  const { mediaTask: task, locked, pending } = useWorkspaceState(workspace);
  const id = article.id;
  const [parts, setParts] = useState<Part[]>([]);
  const [sources, setSources] = useState<Source[]>([]);
  const [chooser, setChooser] = useState(false);
  const [modelOpen, setModelOpen] = useState(false);
  const [recovered, setRecovered] = useState<{ folder: string; parts: Part[] } | null>(null);
  const [discarding, setDiscarding] = useState<string | null>(null);
  const [position, setPosition] = useState(0);
  const [playing, setPlaying] = useState("");
  const cancelled = useRef(false);

  useEffect(() => {
    let live = true;
    Promise.all([voiceApi.parts(id), voiceApi.sources(id)]).then(
      ([nextParts, nextSources]) => {
        if (!live) return;
        setParts(nextParts);
        setSources(nextSources);
      },
      (error) => {
        if (live) workspace.showError(errorText(error));
      },
    );
    return () => {
      live = false;
    };
  }, [id, article.sourceId, workspace]);

  const reload = useCallback(async () => {
    await workspace.refreshMedia(id);
    setParts(await voiceApi.parts(id));
  }, [workspace, id]);

  // One audio task at a time. The guard reads the label as set synchronously: a task refused
  // here leaves the running one's label, and so the locks it holds, alone.
  const runTask = async (next: MediaTask, body: () => Promise<void>) => {
    if (workspace.state.mediaTask !== null) return;
    cancelled.current = false;
    workspace.clearError();
    setPosition(0);
    workspace.setMediaTask(next);
    try {
      await body();
    } catch (error) {
      workspace.showError(errorText(error));
    } finally {
      workspace.setMediaTask(null);
      setPlaying("");
    }
  };

  const importAudio = () =>
    runTask("importing", async () => {
      if (await voiceApi.import(id)) await reload();
    });

  const play = (part: Part) =>
    runTask("playing", async () => {
      setPlaying(part.id);
      await voiceApi.play(id, part.id, (ms) => setPosition(ms));
    });

  const transcribe = () => {
    const shownRevision = article.revision;
    return runTask("transcribing", async () => {
      const status = await voiceApi.status();
      if (cancelled.current) return;
      if (status.activeVersion === null) {
        setModelOpen(true);
        return;
      }
      const sourceId = await voiceApi.transcribe(id, (ms) => setPosition(ms));
      setSources(await voiceApi.sources(id));
      // Queued, so pending edits are stored first and the revision compared is the stored one.
      await workspace.queue(async (open) => {
        if (cancelled.current || !open || open.id !== id) return;
        if (open.source.trim() === "" && open.revision === shownRevision) {
          workspace.display(await voiceApi.use(open, sourceId));
        } else {
          setChooser(true);
        }
      });
    });
  };

  const cancel = () => {
    cancelled.current = true;
    voiceApi.cancel().catch((error) => workspace.showError(errorText(error)));
  };

  const recover = () => {
    const folder = article.pendingRecording;
    if (!folder) return;
    void runTask("recovering", async () => {
      const pieces = await voiceApi.recover(id, folder, "preview");
      setRecovered({ folder, parts: pieces });
    });
  };

  const keep = () => {
    const folder = article.pendingRecording;
    if (!folder) return;
    void runTask("recovering", async () => {
      await voiceApi.recover(id, folder, "keep");
      setRecovered(null);
      await reload();
    });
  };

  const discard = () => {
    const folder = discarding;
    setDiscarding(null);
    if (!folder) return;
    void runTask("recovering", async () => {
      await voiceApi.recover(id, folder, "discard");
      setRecovered(null);
      await reload();
    });
  };

  const chooseSource = (source: Source) => {
    setChooser(false);
    void workspace.queue(async (open) => {
      if (!open || open.id !== id) return;
      workspace.display(await voiceApi.use(open, source.id));
    });
  };

  const busy = task !== null;
  const recording = task === "recording" || task === "savingRecording";
  const disabled = busy || locked || pending;
  const pendingFolder = article.pendingRecording;
  const pieces = recovered !== null && recovered.folder === pendingFolder ? recovered.parts : null;
  const total = parts.reduce((sum, part) => sum + part.durationMs, 0);

  return (
    <section className="audio" aria-label="本地录音">
      {pendingFolder && !recording && (
        <RecoveryBanner
          recovered={pieces !== null}
          disabled={disabled}
          onRecover={recover}
          onKeep={keep}
          onDiscard={() => setDiscarding(pendingFolder)}
        >
          {pieces !== null && pieces.length > 0 && (
            <TrackList parts={pieces} playing={playing} position={position} disabled={disabled} onPlay={play} />
          )}
        </RecoveryBanner>
      )}
      <div className="audio-tools">
        <RecorderControls article={article} workspace={workspace} reload={reload} />
        {!recording && (
          <>
            <Button variant="outline" size="sm" disabled={disabled} onClick={importAudio}>
              <FileUp aria-hidden="true" />
              导入音频
            </Button>
            {sources.length > 0 && (
              <Button variant="ghost" size="sm" disabled={disabled} onClick={() => setChooser(true)}>
                <History aria-hidden="true" />
                素材版本
              </Button>
            )}
            {total > 0 && !busy && (
              <Button variant="secondary" size="sm" className="transcribe" disabled={disabled} onClick={transcribe}>
                <AudioLines aria-hidden="true" />
                本地转录
              </Button>
            )}
          </>
        )}
      </div>
      {busy && !recording && (
        <div className="audio-progress" role="status">
          <div className="task">{MEDIA_TASK_TEXT[task]}</div>
          {task === "transcribing" && (
            <>
              <progress aria-label="转录进度" value={Math.min(position, total)} max={total} />
              <div className="time">{`${formatClock(position)} / ${formatClock(total)}`}</div>
            </>
          )}
          {(task === "playing" || task === "transcribing") && (
            <Button variant="ghost" size="xs" disabled={locked} onClick={cancel}>
              {task === "playing" ? <Square aria-hidden="true" fill="currentColor" /> : <X aria-hidden="true" />}
              {task === "playing" ? "停止" : "取消"}
            </Button>
          )}
        </div>
      )}
      {!recording && parts.length > 0 && (
        <TrackList parts={parts} playing={playing} position={position} disabled={disabled} onPlay={play} />
      )}
      {chooser && (
        <SourceVersionsDialog sources={sources} locked={locked} onUse={chooseSource} onClose={() => setChooser(false)} />
      )}
      {discarding !== null && <DiscardRecordingDialog onConfirm={discard} onClose={() => setDiscarding(null)} />}
      {modelOpen && <ModelDialog onClose={() => setModelOpen(false)} onWorkingChange={workspace.setModelWorking} />}
    </section>
  );
}
