# The prompt files the daemon names in its resource directory, each with the
# Mandarin text it is spoken from: "<file name>|<text>".
set(PARLOMAT_SIM_PROMPTS
  "wakeup_1_ai.mp3|哎"
  "wakeup_1_enne.mp3|嗯呢"
  "wakeup_1_wozai.mp3|我在"
  "wakeup_1_zaine.mp3|在呢"
  "default_1.mp3|对不起，我没有听懂。"
  "default_2.mp3|抱歉，我没听清楚，请再说一遍。"
  "default_3.mp3|这个问题我还不会，换个说法试试吧。"
  "default_4.mp3|不好意思，我没有理解你的意思。"
  "offline.mp3|网络好像断开了，请检查网络后再试。"
  "speech_unavailable.mp3|抱歉，语音服务暂时不可用，请稍后再试。"
)
