// A soft vignette: darkens towards the corners, keeps every colour's hue.
precision mediump float;
uniform sampler2D texture;
varying vec2 texcoord;

void main()
{
    vec4 c = texture2D(texture, texcoord);
    float d = distance(texcoord, vec2(0.5, 0.5));
    float v = 1.0 - 0.5 * smoothstep(0.0, 0.7, d);
    gl_FragColor = vec4(c.rgb * v, c.a);
}
