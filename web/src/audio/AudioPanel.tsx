// The audio panel of the source tab: recorder, recovery of an interrupted recording, import,
// tracks and playback, transcription and the source-version chooser.
import { AudioLines, FileUp, History, Square, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, voiceApi } from "../api";
import { ModelDialog } from "../model/ModelDialog";
import type { Article, Part, Source } from "../types";
import type { WorkspaceActions } from "../workspace/actions";
import { Button } from "../ui";
import { formatClock } from "./clock";
import { useLatest } from "./latest";
import { RecorderControls } from "./RecorderControls";
import { DiscardRecordingDialog, RecoveryBanner } from "./RecoveryBanner";
import { SourceVersionsDialog } from "./SourceVersionsDialog";
import { TrackList } from "./TrackList";

export { formatClock } from "./clock";

const RECORDING = "正在录音";
const SAVING = "正在保存录音";
const IMPORTING = "正在导入";
const TRANSCRIBING = "正在转录";
const PLAYING = "正在试听";
const RECOVERING = "正在处理录音";

export function AudioPanel({ article, actions }: { article: Article; actions: WorkspaceActions }) {
  const act = useLatest(actions);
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
        if (live) act.current.setError(errorText(error));
      },
    );
    return () => {
      live = false;
    };
  }, [id, article.sourceId, act]);

  const reload = useCallback(async () => {
    await act.current.refreshMedia(id);
    setParts(await voiceApi.parts(id));
  }, [act, id]);

  // One audio task at a time. The guard reads the label as set synchronously: a task refused
  // here leaves the running one's label, and so the locks it holds, alone.
  const runTask = async (label: string, body: () => Promise<void>) => {
    const a = act.current;
    if (a.mediaTaskNow()) return;
    cancelled.current = false;
    a.setError("");
    setPosition(0);
    a.setMediaTask(label);
    try {
      await body();
    } catch (error) {
      act.current.setError(errorText(error));
    } finally {
      act.current.setMediaTask("");
      setPlaying("");
    }
  };

  const importAudio = () =>
    runTask(IMPORTING, async () => {
      if (await voiceApi.import(id)) await reload();
    });

  const play = (part: Part) =>
    runTask(PLAYING, async () => {
      setPlaying(part.id);
      await voiceApi.play(id, part.id, (ms) => setPosition(ms));
    });

  const transcribe = () => {
    const shownRevision = article.revision;
    return runTask(TRANSCRIBING, async () => {
      const status = await voiceApi.status();
      if (cancelled.current) return;
      if (status.activeVersion === null) {
        setModelOpen(true);
        return;
      }
      const sourceId = await voiceApi.transcribe(id, (ms) => setPosition(ms));
      setSources(await voiceApi.sources(id));
      // Queued, so pending edits are stored first and the revision compared is the stored one.
      await act.current.run(async (open) => {
        if (cancelled.current || !open || open.id !== id) return;
        if (open.source.trim() === "" && open.revision === shownRevision) {
          act.current.display(await voiceApi.use(open, sourceId));
        } else {
          setChooser(true);
        }
      });
    });
  };

  const cancel = () => {
    cancelled.current = true;
    voiceApi.cancel().catch((error) => act.current.setError(errorText(error)));
  };

  const recover = () => {
    const folder = article.pendingRecording;
    if (!folder) return;
    void runTask(RECOVERING, async () => {
      const pieces = await voiceApi.recover(id, folder, "preview");
      setRecovered({ folder, parts: pieces });
    });
  };

  const keep = () => {
    const folder = article.pendingRecording;
    if (!folder) return;
    void runTask(RECOVERING, async () => {
      await voiceApi.recover(id, folder, "keep");
      setRecovered(null);
      await reload();
    });
  };

  const discard = () => {
    const folder = discarding;
    setDiscarding(null);
    if (!folder) return;
    void runTask(RECOVERING, async () => {
      await voiceApi.recover(id, folder, "discard");
      setRecovered(null);
      await reload();
    });
  };

  const chooseSource = (source: Source) => {
    setChooser(false);
    void act.current.run(async (open) => {
      if (!open || open.id !== id) return;
      act.current.display(await voiceApi.use(open, source.id));
    });
  };

  const task = actions.mediaTask;
  const busy = task !== "";
  const recording = task === RECORDING || task === SAVING;
  const disabled = busy || actions.locked || actions.pending;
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
        <RecorderControls article={article} actions={actions} reload={reload} />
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
          <div className="task">{task}</div>
          {task === TRANSCRIBING && (
            <>
              <progress aria-label="转录进度" value={Math.min(position, total)} max={total} />
              <div className="time">{`${formatClock(position)} / ${formatClock(total)}`}</div>
            </>
          )}
          {(task === PLAYING || task === TRANSCRIBING) && (
            <Button variant="ghost" size="xs" disabled={actions.locked} onClick={cancel}>
              {task === PLAYING ? <Square aria-hidden="true" fill="currentColor" /> : <X aria-hidden="true" />}
              {task === PLAYING ? "停止" : "取消"}
            </Button>
          )}
        </div>
      )}
      {!recording && parts.length > 0 && (
        <TrackList parts={parts} playing={playing} position={position} disabled={disabled} onPlay={play} />
      )}
      {chooser && (
        <SourceVersionsDialog sources={sources} locked={actions.locked} onUse={chooseSource} onClose={() => setChooser(false)} />
      )}
      {discarding !== null && <DiscardRecordingDialog onConfirm={discard} onClose={() => setDiscarding(null)} />}
      {modelOpen && <ModelDialog onClose={() => setModelOpen(false)} onWorkingChange={(working) => act.current.setModelWorking(working)} />}
    </section>
  );
}
